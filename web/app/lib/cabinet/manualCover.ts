// What the field manual's cover on the cabinet's wall reads.
export const MANUAL_COVER = {
  form: 'VFM-17',
  title: "Operator's Field Manual",
  authority: 'Vantry',
  version: '1.7.1',
  edition: '1.7',
} as const
