// Puts every store back to its first state, so each test starts from a fresh page.
import { useConfigStore } from "../stores/config";
import { useInspectorStore } from "../stores/inspector";
import { useInterfaceValueStore } from "../stores/interfaceValues";
import { useLayoutStore } from "../stores/layout";
import { usePermissionQueue, useQuestionQueue } from "../stores/queues";
import { resetDeltaBuffers, useSessionStore } from "../stores/session";
import { useToastStore } from "../stores/toast";

const stores = [
  useConfigStore,
  useInspectorStore,
  useInterfaceValueStore,
  useLayoutStore,
  usePermissionQueue,
  useQuestionQueue,
  useSessionStore,
  useToastStore,
] as const;

const initial = stores.map((s) => s.getState());

export function resetStores(): void {
  resetDeltaBuffers();
  stores.forEach((s, i) => {
    (s.setState as (v: unknown, replace: true) => void)(initial[i], true);
  });
}
