/// <reference types="vite/client" />

// The managed relay's host-name marker, lower-cased, fixed when the page is built.
declare const __ORVELLO_RELAY_MARKER__: string;
