import { Check, Copy } from "lucide-react";
import type { ComponentProps } from "react";
import ReactMarkdown, { type Components, type ExtraProps } from "react-markdown";
import remarkGfm from "remark-gfm";
import { openInBrowser } from "./LinkText";
import { useCopy } from "./useCopy";

const isWebAddress = (url: string | undefined): url is string => !!url && /^https?:\/\//i.test(url);

interface HastNode {
  type?: string;
  tagName?: string;
  value?: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
}

function textOf(node: HastNode | undefined): string {
  if (!node) return "";
  if (node.type === "text") return node.value ?? "";
  return (node.children ?? []).map(textOf).join("");
}

function languageOf(code: HastNode | undefined): string {
  const cls = code?.properties?.className;
  const names = Array.isArray(cls) ? cls.map(String) : typeof cls === "string" ? cls.split(" ") : [];
  const lang = names.find((c) => c.startsWith("language-"));
  return lang ? lang.slice("language-".length) : "";
}

function CodeBlock({ node, children }: ComponentProps<"pre"> & ExtraProps) {
  const code = (node as HastNode | undefined)?.children?.find((c) => c.tagName === "code");
  const text = textOf(code).replace(/\n$/, "");
  const language = languageOf(code);
  const { copied, copy } = useCopy();
  return (
    <div className="code-block">
      <div className="code-block-head">
        <span className="code-block-language">{language}</span>
        <button type="button" className="copy-button" onClick={() => copy(text)}>
          {copied ? <Check size={12} aria-hidden="true" /> : <Copy size={12} aria-hidden="true" />}
          {copied ? "Copied code" : "Copy code"}
        </button>
      </div>
      <pre>{children}</pre>
    </div>
  );
}

// Links open in the system browser, and only web addresses are links. Images are never
// loaded (a remote image would tell its server what the page shows): they are links too.
const COMPONENTS: Components = {
  a: ({ href, children }) =>
    isWebAddress(href) ? (
      <a href={href} onClick={(e) => openInBrowser(e, href)}>
        {children}
      </a>
    ) : (
      <span className="md-link-text">{children}</span>
    ),
  img: ({ src, alt }) => {
    const url = typeof src === "string" ? src : undefined;
    const label = alt || url || "image";
    return isWebAddress(url) ? (
      <a href={url} className="md-image-link" onClick={(e) => openInBrowser(e, url)}>
        {label}
      </a>
    ) : (
      <span className="md-link-text">{alt ?? ""}</span>
    );
  },
  pre: CodeBlock,
};

// Model text as Markdown with tables, task lists, strikethrough and autolinks. HTML in the
// text is shown as text.
export function Markdown({ text }: { text: string }) {
  return (
    <div className="markdown">
      <ReactMarkdown remarkPlugins={[remarkGfm]} components={COMPONENTS}>
        {text}
      </ReactMarkdown>
    </div>
  );
}
