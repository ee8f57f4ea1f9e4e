// Local ids: a prefix, a hyphen and a number from one counter shared by the whole page.
let counter = 0;

export function localId(prefix: string): string {
  counter += 1;
  return `${prefix}-${counter}`;
}
