// The few services of the desktop shell the page uses besides backend commands: file dialogs,
// opening links and revealing paths, local images, the application version, the update check and
// restart, the current window, and context menus. The backend enforces what each call may do (for
// example the link opener's allow-list); these helpers stay thin.

import { errorText } from "./errors";
import { createEventHub, listenThroughBridge } from "./events";
import { invoke, type Unlisten } from "./transport";

export { isDesktopWindow, isInsideShell } from "./token";

export const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "bmp", "tiff", "tif"];

// The native dialog for one directory; null when cancelled.
export function chooseFolder(): Promise<string | null> {
  return invoke<string | null>("app_pick_folder");
}

// The native dialog for image files ("Images" filter); an empty list when cancelled.
export async function chooseImages(): Promise<string[]> {
  return (await invoke<string[] | null>("app_pick_images")) ?? [];
}

// Opens a link in the system browser or mail client (http, https, mailto and tel only).
export function openUrl(url: string): Promise<null> {
  return invoke<null>("app_open_url", { url });
}

export function revealPath(path: string): Promise<null> {
  return invoke<null>("app_reveal_path", { path });
}

function base64ToBytes(base64: string): Uint8Array<ArrayBuffer> {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// A data URL or web address is used as it is; any other text is a local file path whose image is
// fetched through the backend and answered as an in-page object URL. Null when it cannot be read.
export async function localImageUrl(pathOrUrl: string): Promise<string | null> {
  if (/^(data:|https?:\/\/)/.test(pathOrUrl)) return pathOrUrl;
  try {
    const image = await invoke<{ mimeType: string; data: string } | null>("app_read_image", { path: pathOrUrl });
    if (!image || typeof image.data !== "string") return null;
    return URL.createObjectURL(new Blob([base64ToBytes(image.data)], { type: image.mimeType }));
  } catch {
    return null;
  }
}

export function appVersion(): Promise<string> {
  return invoke<string>("app_version");
}

// The help menus' addresses and the feedback dialog's contact line, as the build sets them (null: none).
export interface HelpLinks {
  changelog: string | null;
  community: string | null;
  contact: string | null;
}

export function appHelpLinks(): Promise<HelpLinks> {
  return invoke<HelpLinks>("app_help_links");
}

export interface UpdateInfo {
  version: string;
  notes: string | null;
  url: string | null;
}

// Asks the update service whether a newer version exists; null when this one is current. Updates
// are announced only: installing is left to the system's package tools.
export function checkForUpdate(): Promise<UpdateInfo | null> {
  return invoke<UpdateInfo | null>("app_check_update");
}

// What start-up had to repair (a damaged database set aside, …): one sentence each, answered once.
// What the program keeps for the page between starts (lib/storage.ts): the kept texts, whether the browser's own
// storage of earlier starts was taken over, and the old fixed address to take it from (null: none to take).
export interface PageStorageAnswer {
  values: Record<string, string>;
  carriedOver: boolean;
  carryOverFrom: string | null;
}

export function loadPageStorage(): Promise<PageStorageAnswer> {
  return invoke<PageStorageAnswer>("page_storage_load");
}

// Changes of the kept texts (null removes a key); `carriedOver` marks the take-over done; `writer` names this page
// in the change event the other pages get.
export function savePageStorage(
  changes: Record<string, string | null>,
  carriedOver: boolean | null,
  writer: string,
  keepalive = false,
): Promise<null> {
  return invoke<null>("page_storage_save", { changes, carriedOver, writer }, { keepalive });
}

export function takeStartupNotices(): Promise<string[]> {
  return invoke<string[]>("app_notices");
}

export function relaunch(): Promise<null> {
  return invoke<null>("app_restart");
}

// The window this page runs in: "about" for index.html?window=about, else "main".
export function currentWindowLabel(location: Pick<Location, "search"> = window.location): string {
  return new URLSearchParams(location.search).get("window") || "main";
}

// The Linux window has native decorations and no overlay title bar: drag regions need no help.
export function startDragging(): Promise<void> {
  return Promise.resolve();
}

export function setWindowFocus(): void {
  window.focus();
}

export function onWindowFocusChanged(handler: (focused: boolean) => void): Unlisten {
  const onFocus = () => handler(true);
  const onBlur = () => handler(false);
  window.addEventListener("focus", onFocus);
  window.addEventListener("blur", onBlur);
  return () => {
    window.removeEventListener("focus", onFocus);
    window.removeEventListener("blur", onBlur);
  };
}

// URLs of the custom scheme opened while the program runs ("korvanth --open-url URL"). Each call has
// a listener of its own, so each caller hears of its own failure to set one up.
export function onOpenUrl(handler: (urls: string[]) => void, onError?: (error: string) => void): Unlisten {
  const subscribe = createEventHub<unknown>("deep-link://new-url", listenThroughBridge);
  return subscribe(
    (payload) => {
      const urls = Array.isArray(payload) ? payload.filter((u): u is string => typeof u === "string") : [];
      if (urls.length > 0) handler(urls);
    },
    { onError: (error) => onError?.(errorText(error)) },
  );
}

// ---- Context menus, drawn by the page (see components/ContextMenuHost) ----

export type ContextMenuItem = { text: string; action: () => void; disabled?: boolean } | { separator: true };

export interface ContextMenuRequest {
  items: ContextMenuItem[];
  x: number;
  y: number;
}

type MenuListener = (request: ContextMenuRequest | null) => void;
const menuListeners = new Set<MenuListener>();

export function popupContextMenu(items: ContextMenuItem[], position: { x: number; y: number }): void {
  for (const listener of [...menuListeners]) listener({ items, x: position.x, y: position.y });
}

export function onContextMenuRequest(listener: MenuListener): Unlisten {
  menuListeners.add(listener);
  return () => menuListeners.delete(listener);
}
