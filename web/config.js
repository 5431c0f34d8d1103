// Where the API answers, as an origin without a trailing slash. Empty: the origin that serves
// this page, the layout behind one proxy. A separate API host (which must then name this page's
// origin in CORS_ALLOWED_ORIGIN) is set by serving another copy of this file.
export const apiBase = "";
