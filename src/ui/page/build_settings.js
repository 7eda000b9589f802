// Addresses fixed when the program is built. The build step replaces this module with the build's
// own values; these reserved example names stand when the folder is served as it is.

// The maker's web page, opened by the drawer's footer link.
export const MAKER_URL = 'https://pelora.example';
