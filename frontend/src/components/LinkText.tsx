import { Fragment, type MouseEvent } from "react";
import { openURL } from "../bridge";

// http and https addresses up to the first blank, angle bracket, quote or closing bracket.
const ADDRESS = /https?:\/\/[^\s<>"')\]}]+/g;

export type TextPart = { text: string; url?: string };

export function splitLinks(text: string): TextPart[] {
  const parts: TextPart[] = [];
  let last = 0;
  for (const m of text.matchAll(ADDRESS)) {
    const at = m.index;
    if (at > last) parts.push({ text: text.slice(last, at) });
    parts.push({ text: m[0], url: m[0] });
    last = at + m[0].length;
  }
  if (last < text.length) parts.push({ text: text.slice(last) });
  return parts;
}

export function openInBrowser(e: MouseEvent, url: string): void {
  e.preventDefault();
  openURL(url);
}

// Text whose addresses open in the system browser.
export function LinkText({ text }: { text: string }) {
  return (
    <>
      {splitLinks(text).map((p, i) =>
        p.url ? (
          <a key={i} href={p.url} onClick={(e) => openInBrowser(e, p.url!)}>
            {p.text}
          </a>
        ) : (
          <Fragment key={i}>{p.text}</Fragment>
        ),
      )}
    </>
  );
}
