// The microphone permission on macOS: AVFoundation's capture-device authorisation for the audio
// media type. Built on Apple platforms only; what the package does with the answers is in mic.cpp.
#import <AVFoundation/AVFoundation.h>

#include <cstdint>

#include "audio/mic.h"

extern "C" int quillon_mic_status(void) {
  switch ([AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeAudio]) {
    case AVAuthorizationStatusRestricted:
      return 1;
    case AVAuthorizationStatusDenied:
      return 2;
    case AVAuthorizationStatusAuthorized:
      return 3;
    default:  // not determined yet, or a state this code does not know
      return 0;
  }
}

extern "C" void quillon_mic_request(std::uint64_t handle) {
  // The system asks the user when nobody has decided yet, and answers on a queue of its own.
  [AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio
                           completionHandler:^(BOOL granted) {
                             quillonMicDone(granted ? 1 : 0, handle);
                           }];
}
