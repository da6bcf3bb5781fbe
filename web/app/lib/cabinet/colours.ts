// The colours a case file can be given in the cabinet.
export const FOLDER_COLOURS = [
  { name: 'Sage', hex: '#c5d4be' },
  { name: 'Blush', hex: '#dcc4c4' },
  { name: 'Cream', hex: '#ddd8c8' },
  { name: 'Periwinkle', hex: '#c4ccd8' },
] as const
