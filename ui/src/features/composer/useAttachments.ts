// The composer's images: one set per conversation (else per workspace), kept in composerDrafts while the
// page lives, added by the picker, a drop or a paste. Dropped and pasted image data is saved into the image
// cache and attached by its path; a message carries at most MAX_IMAGES_PER_MESSAGE, and the same images
// attached again at once (a doubled event) count once. The first send of a workspace without a thread
// carries its images over to the thread it starts.
import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type DragEvent } from "react";
import { saveImageToCache } from "../../bridge/commands";
import { toast } from "../../services/toaster";
import { composerDrafts, type Attachments } from "./composerDrafts";
import { admitImages, hasImageExtension, MAX_IMAGES_PER_MESSAGE } from "./composerText";

const REPEAT_WINDOW_MS = 400;

const fileKey = (file: File) => `${file.name}|${file.size}|${file.lastModified}|${file.type}`;
const uniqueFiles = (files: File[]) => files.filter((file, index) => files.findIndex((other) => fileKey(other) === fileKey(file)) === index);

function readDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

export function useAttachments(attachmentKey: string, disabled: boolean) {
  const [attached, setAttached] = useState<Attachments>(() => composerDrafts.attachments(attachmentKey));
  const [dragOver, setDragOver] = useState(false);
  const handlingDrop = useRef(false);
  const lastAttach = useRef<{ key: string; at: number } | null>(null);
  const lastDrop = useRef<{ key: string; at: number } | null>(null);

  // Another conversation: its own images; a draft's go with it to the thread it starts.
  const previousKey = useRef(attachmentKey);
  useEffect(() => {
    const previous = previousKey.current;
    previousKey.current = attachmentKey;
    if (previous === attachmentKey) return;
    if (previous.startsWith("draft-") && !attachmentKey.startsWith("draft-") && composerDrafts.attachments(attachmentKey).images.length === 0) {
      const carried = composerDrafts.attachments(previous);
      composerDrafts.clearAttachments(previous);
      composerDrafts.attach(attachmentKey, carried.images, carried.previews);
    }
    setAttached(composerDrafts.attachments(attachmentKey));
  }, [attachmentKey]);

  const attach = useCallback(
    (images: string[], previews: Record<string, string> = {}) => {
      if (images.length === 0) return;
      const key = [...images].sort().join("\n");
      const now = Date.now();
      if (lastAttach.current && lastAttach.current.key === key && now - lastAttach.current.at < REPEAT_WINDOW_MS) return;
      lastAttach.current = { key, at: now };
      const room = MAX_IMAGES_PER_MESSAGE - composerDrafts.attachments(attachmentKey).images.length;
      if (images.length > room) toast.error(`A message can carry at most ${MAX_IMAGES_PER_MESSAGE} images.`);
      if (room <= 0) return;
      setAttached(composerDrafts.attach(attachmentKey, images.slice(0, room), previews));
    },
    [attachmentKey],
  );

  // Dropped or pasted image data: saved into the image cache, then attached by its path.
  const saveAndAttach = useCallback(
    async (candidates: File[]) => {
      const { accepted, refusal } = admitImages(uniqueFiles(candidates), composerDrafts.attachments(attachmentKey).images.length);
      if (refusal) toast.error(refusal);
      const paths: string[] = [];
      const previews: Record<string, string> = {};
      for (const file of accepted) {
        try {
          const bytes = new Uint8Array(await file.arrayBuffer());
          const path = await saveImageToCache(bytes, file.type, file.name || null);
          paths.push(path);
          previews[path] = await readDataUrl(file);
        } catch (error) {
          console.error("Failed to save dropped image:", error);
        }
      }
      attach(paths, previews);
    },
    [attach, attachmentKey],
  );

  const onPaste = (event: ClipboardEvent) => {
    const images = [...event.clipboardData.items].filter((item) => item.kind === "file" && item.type.startsWith("image/")).map((item) => item.getAsFile()).filter((file): file is File => file !== null);
    if (images.length === 0) return;
    event.preventDefault();
    void saveAndAttach(images);
  };

  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    setDragOver(false);
    if (handlingDrop.current || disabled) return;
    const dropped = uniqueFiles([...event.dataTransfer.files]);
    if (dropped.length === 0) return;
    // The same files dropped again at once (a doubled drop event) are attached once, and saved once.
    const key = dropped.map(fileKey).sort().join("\n");
    const now = Date.now();
    if (lastDrop.current && lastDrop.current.key === key && now - lastDrop.current.at < REPEAT_WINDOW_MS) return;
    lastDrop.current = { key, at: now };
    handlingDrop.current = true;
    // A file dragged from the file manager may carry its local path (desktop shell only).
    const withPath = dropped.map((file) => (file as File & { path?: string }).path).filter((path): path is string => !!path && hasImageExtension(path));
    const done = withPath.length > 0 ? Promise.resolve(attach(withPath)) : saveAndAttach(dropped.filter((file) => file.type.startsWith("image/")));
    void done.finally(() => {
      handlingDrop.current = false;
    });
  };

  const removeImage = (image: string) => setAttached(composerDrafts.remove(attachmentKey, image));

  // The message went out with its images.
  const clear = () => {
    composerDrafts.clearAttachments(attachmentKey);
    setAttached(composerDrafts.attachments(attachmentKey));
  };

  return { attached, dragOver, setDragOver, attach, onPaste, onDrop, removeImage, clear };
}
