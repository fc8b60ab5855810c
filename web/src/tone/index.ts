// Voices and speaking styles: the speech options cache, the preview rules and the tone picker.
export * from './rules';
export { fetchSpeechOptions, watchSpeechOptions, clearSpeechOptions, SpeechOptionsCache, optionsKey } from './speechOptions';
export { TonePicker, type TonePickerProps } from './TonePicker';
