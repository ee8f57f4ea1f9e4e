// Every window-wide key goes through here, in one order: an open menu first, then the waiting
// prompts, then the application's shortcuts. A key that a layer handles goes no further; a key
// that something on the page already handled, or that belongs to an input method composition,
// reaches no layer.

import { useEffect, useRef } from "react";

export type KeyLayer = "menu" | "prompt" | "app";

export interface KeyContext {
  // The key was typed into a text field (input, text area, editable content).
  inTextField: boolean;
  // A modal dialog is open over the page.
  modalOpen: boolean;
}

// Answers true when it handled the key.
export type KeyHandler = (e: KeyboardEvent, ctx: KeyContext) => boolean;

const LAYERS: readonly KeyLayer[] = ["menu", "prompt", "app"];
const handlers: Record<KeyLayer, Set<KeyHandler>> = {
  menu: new Set(),
  prompt: new Set(),
  app: new Set(),
};
let installed = false;

const NOT_TEXT_INPUTS = new Set([
  "button",
  "checkbox",
  "color",
  "file",
  "hidden",
  "image",
  "radio",
  "range",
  "reset",
  "submit",
]);

export function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) return !NOT_TEXT_INPUTS.has(target.type);
  return false;
}

export function isModalOpen(doc: Document = document): boolean {
  return (
    doc.querySelector(
      '[aria-modal="true"], [role="dialog"][data-state="open"], [role="alertdialog"][data-state="open"]',
    ) !== null
  );
}

// An Enter or other key while an input method is composing text.
export function isComposing(e: KeyboardEvent): boolean {
  return e.isComposing || e.keyCode === 229;
}

function dispatch(e: KeyboardEvent): void {
  if (e.defaultPrevented || isComposing(e)) return;
  const ctx: KeyContext = { inTextField: isTextField(e.target), modalOpen: isModalOpen() };
  for (const layer of LAYERS) {
    let handled = false;
    // Every handler of a layer sees the key: two prompts on screen both answer Escape.
    for (const h of [...handlers[layer]]) {
      try {
        if (h(e, ctx)) handled = true;
      } catch (err) {
        console.error("key handler failed", err);
      }
    }
    if (handled) {
      e.preventDefault();
      return;
    }
  }
}

export function onKey(layer: KeyLayer, handler: KeyHandler): () => void {
  if (!installed && typeof window !== "undefined") {
    window.addEventListener("keydown", dispatch);
    installed = true;
  }
  handlers[layer].add(handler);
  return () => {
    handlers[layer].delete(handler);
  };
}

// Registers `handler` while `active`; the latest handler is used without registering again.
export function useKey(layer: KeyLayer, handler: KeyHandler, active = true): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!active) return;
    return onKey(layer, (e, ctx) => latest.current(e, ctx));
  }, [layer, active]);
}

// Ctrl on most systems, Cmd on the Mac.
export const hasCommandKey = (e: KeyboardEvent) => e.ctrlKey || e.metaKey;
