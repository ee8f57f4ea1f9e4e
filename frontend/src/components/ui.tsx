// The page's basic controls: buttons, dialogs on Radix, text fields and labels.

import * as RadixDialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import type { ButtonHTMLAttributes, InputHTMLAttributes, LabelHTMLAttributes, ReactNode } from "react";

export type ButtonVariant = "default" | "outline" | "ghost" | "link";
export type ButtonSize = "default" | "sm" | "lg";

export function Button({
  variant = "default",
  size = "default",
  className,
  type = "button",
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: ButtonVariant; size?: ButtonSize }) {
  const cls = ["ui-button", `ui-button-${variant}`, `ui-button-size-${size}`, className]
    .filter(Boolean)
    .join(" ");
  return <button type={type} className={cls} {...rest} />;
}

export function TextField({ className, ...rest }: InputHTMLAttributes<HTMLInputElement>) {
  return <input className={["ui-field", className].filter(Boolean).join(" ")} {...rest} />;
}

export function Label(props: LabelHTMLAttributes<HTMLLabelElement>) {
  return <label {...props} />;
}

interface DialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  // While false, Escape, a press outside and the close button do nothing.
  closable?: boolean;
}

export function Dialog({
  open,
  onOpenChange,
  title,
  description,
  children,
  footer,
  closable = true,
}: DialogProps) {
  const change = (next: boolean) => {
    if (!next && !closable) return;
    onOpenChange(next);
  };
  return (
    <RadixDialog.Root open={open} onOpenChange={change}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="ui-dialog-overlay" />
        <RadixDialog.Content
          className="ui-dialog"
          {...(description ? {} : { "aria-describedby": undefined })}
          onEscapeKeyDown={(e) => {
            if (!closable) e.preventDefault();
          }}
          onPointerDownOutside={(e) => {
            if (!closable) e.preventDefault();
          }}
        >
          <div className="ui-dialog-header">
            <RadixDialog.Title className="ui-dialog-title">{title}</RadixDialog.Title>
            {description ? (
              <RadixDialog.Description className="ui-dialog-description">
                {description}
              </RadixDialog.Description>
            ) : null}
          </div>
          {children}
          {footer ? <div className="ui-dialog-footer">{footer}</div> : null}
          <RadixDialog.Close asChild>
            <button
              type="button"
              className="ui-dialog-close"
              aria-label="Close"
              disabled={!closable}
            >
              <X size={14} aria-hidden="true" />
            </button>
          </RadixDialog.Close>
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
