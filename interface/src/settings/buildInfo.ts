// Addresses of the maker that this build names; a build for another maker changes them here.

export const DOCUMENTATION_URL = "https://tavolk.app/docs";
export const WEBSITE_URL = "https://tavolk.app";
export const SUPPORT_EMAIL = "support@tavolk.app";

/** The website's domain, as its link is labelled. */
export const WEBSITE_DOMAIN = new URL(WEBSITE_URL).hostname;
