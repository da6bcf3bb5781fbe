// Where the Updates dialog sends the user for a newer version.
export const DOWNLOAD_PAGE = 'https://vtry.it/download'
