// The workbench's layout state: the layout kind (re-evaluated on every window resize), the persisted
// region sizes (read once on mount, written back on every change) and dragging the resize handles.

import { useCallback, useEffect, useRef, useState } from "react";
import {
  draggedSize,
  layoutKindFor,
  readLayoutSizes,
  STORAGE_KEYS,
  type LayoutKind,
  type LayoutSizes,
  type ResizeRegion,
} from "./layout";
import { readStorage, writeStorage } from "../lib/storage";


const SIZE_KEYS: Record<ResizeRegion, keyof LayoutSizes & keyof typeof STORAGE_KEYS> = {
  sidebar: "sidebarWidth",
  rightPanel: "rightPanelWidth",
  fileViewer: "fileViewerWidth",
  planPanel: "planPanelHeight",
};

export interface LayoutState {
  layout: LayoutKind;
  innerWidth: number;
  sizes: LayoutSizes;
  setSidebarCollapsed: (collapsed: boolean) => void;
  setRightPanelCollapsed: (collapsed: boolean) => void;
  startResize: (region: ResizeRegion, event: React.PointerEvent) => void;
}

export function useLayoutState(uiScale: number): LayoutState {
  const [innerWidth, setInnerWidth] = useState(() => window.innerWidth);
  const [sizes, setSizes] = useState<LayoutSizes>(() => readLayoutSizes(readStorage, window.innerWidth, uiScale));
  const latest = useRef({ sizes, uiScale });
  latest.current = { sizes, uiScale };

  useEffect(() => {
    const onResize = () => setInnerWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  const setFlag = useCallback((key: "sidebarCollapsed" | "rightPanelCollapsed", value: boolean) => {
    writeStorage(STORAGE_KEYS[key], value ? "true" : "false");
    setSizes((current) => ({ ...current, [key]: value }));
  }, []);
  const setSidebarCollapsed = useCallback((collapsed: boolean) => setFlag("sidebarCollapsed", collapsed), [setFlag]);
  const setRightPanelCollapsed = useCallback((collapsed: boolean) => setFlag("rightPanelCollapsed", collapsed), [setFlag]);

  const startResize = useCallback((region: ResizeRegion, event: React.PointerEvent) => {
    if (event.button !== 0) return;
    event.preventDefault();
    const key = SIZE_KEYS[region];
    const start = latest.current.sizes[key] as number;
    const origin = { x: event.clientX, y: event.clientY };
    const body = document.body;
    const previous = { cursor: body.style.cursor, userSelect: body.style.userSelect };
    body.style.cursor = region === "planPanel" ? "row-resize" : "col-resize";
    body.style.userSelect = "none";
    const onMove = (move: PointerEvent) => {
      const { sizes: current, uiScale: scale } = latest.current;
      const value = draggedSize(region, start, { x: move.clientX - origin.x, y: move.clientY - origin.y }, {
        uiScale: scale,
        innerWidth: window.innerWidth,
        sizes: current,
      });
      writeStorage(STORAGE_KEYS[key], String(value));
      setSizes((state) => ({ ...state, [key]: value }));
    };
    const onUp = () => {
      body.style.cursor = previous.cursor;
      body.style.userSelect = previous.userSelect;
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("pointercancel", onUp);
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("pointercancel", onUp);
  }, []);

  return { layout: layoutKindFor(innerWidth), innerWidth, sizes, setSidebarCollapsed, setRightPanelCollapsed, startResize };
}
