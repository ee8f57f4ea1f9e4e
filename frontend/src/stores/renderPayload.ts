// Whether a successful render_ui result is a payload the page can render. The generative-UI
// views decide this; until they exist no result counts as one.
export function isRenderPayload(_result: string): boolean {
  return false;
}
