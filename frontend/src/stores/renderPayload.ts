// The render payload of a successful render_ui result: what the generative-UI views draw. The
// views decide which results are payloads; until they exist no result is one.
export interface RenderPayload {
  version: number;
  title: string;
  // The interface id; versions 2, 3 and 4 carry one.
  uiId?: string;
}

export function parseRenderPayload(_result: string): RenderPayload | null {
  return null;
}

export function isRenderPayload(result: string): boolean {
  return parseRenderPayload(result) !== null;
}
