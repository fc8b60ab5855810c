// Drive files for every page: the tables, the byte formatter, the drive reference, the shared
// object URLs, ProductImage and MaterialPicker.
export * from './drive';
export { ProductImage, goneFromDriveText, useImageUrl, type ProductImageProps } from './ProductImage';
export { MaterialPicker, pickerPageSize, type MaterialPickerProps } from './MaterialPicker';
