// Addresses fixed when the program is built. The build step replaces these values with the build's
// own; the reserved example names stand when the folder is served as it is.

// The maker's web page, opened by the drawer's footer link.
export const MAKER_URL = 'https://pelora.example';

// The phone app's download page.
export const DOWNLOAD_PAGE_URL = 'https://pelora.example/download';
