import { useToastStore } from "../stores/toast";

export function Toasts() {
  const toasts = useToastStore((s) => s.toasts);
  const dismiss = useToastStore((s) => s.dismiss);
  return (
    <section className="toasts" aria-label="Notifications">
      {toasts.map((t) => (
        <div key={t.id} className={`toast toast-${t.variant}`} role="status">
          <div className="toast-text">
            <div className="toast-title">{t.title}</div>
            {t.message ? <div className="toast-message">{t.message}</div> : null}
          </div>
          {t.onRetry ? (
            <button
              type="button"
              onClick={() => {
                t.onRetry?.();
                dismiss(t.id);
              }}
            >
              Retry
            </button>
          ) : null}
          {t.dismissable ? (
            <button type="button" aria-label="Dismiss" onClick={() => dismiss(t.id)}>
              ✕
            </button>
          ) : null}
        </div>
      ))}
    </section>
  );
}
