// The workbench's geometry: which layout a window width selects, the persisted region sizes with
// their clamps, the limits that depend on the window, and the classes and style variables the root
// element carries.

export type LayoutKind = "desktop" | "phone";

// Windows at most this wide (CSS pixels) use the phone layout.
export const PHONE_MAX_WIDTH = 520;

export const layoutKindFor = (innerWidth: number): LayoutKind => (innerWidth <= PHONE_MAX_WIDTH ? "phone" : "desktop");

export const STORAGE_KEYS = {
  sidebarWidth: "korvanth.sidebarWidth",
  rightPanelWidth: "korvanth.rightPanelWidth",
  fileViewerWidth: "korvanth.fileViewerWidth",
  planPanelHeight: "korvanth.planPanelHeight",
  sidebarCollapsed: "korvanth.sidebarCollapsed",
  rightPanelCollapsed: "korvanth.rightPanelCollapsed",
} as const;

export const DEFAULT_SIZES = { sidebarWidth: 280, rightPanelWidth: 230, fileViewerWidth: 480, planPanelHeight: 220 };

export const SIDEBAR_RANGE = { min: 220, max: 420 };
export const PLAN_PANEL_RANGE = { min: 140, max: 420 };
export const RIGHT_PANEL_MIN = 270;
export const FILE_VIEWER_MIN = 280;
export const COLLAPSED_RIGHT_PANEL_WIDTH = 44;

export const clamp = (value: number, min: number, max: number) => Math.min(max, Math.max(min, value));

// A stored size that is missing, empty or not a finite number gives the default unclamped; a finite
// number is clamped into its range.
export function readStoredSize(raw: string | null | undefined, fallback: number, min: number, max: number): number {
  if (raw == null || raw.trim() === "") return fallback;
  const value = Number(raw);
  return Number.isFinite(value) ? clamp(value, min, max) : fallback;
}

export const readStoredFlag = (raw: string | null | undefined) => raw === "true";

export function rightPanelMax(innerWidth: number, uiScale: number, sidebarWidth: number, sidebarCollapsed: boolean): number {
  const sidebar = sidebarCollapsed ? 0 : sidebarWidth;
  return clamp(innerWidth / uiScale - sidebar - 360, RIGHT_PANEL_MIN, 960);
}

export function fileViewerMax(
  innerWidth: number,
  uiScale: number,
  sidebarWidth: number,
  sidebarCollapsed: boolean,
  rightPanelWidth: number,
): number {
  const sidebar = sidebarCollapsed ? 0 : sidebarWidth;
  return clamp(innerWidth / uiScale - sidebar - rightPanelWidth - 320, FILE_VIEWER_MIN, 900);
}

export interface LayoutSizes {
  sidebarWidth: number;
  rightPanelWidth: number;
  fileViewerWidth: number;
  planPanelHeight: number;
  sidebarCollapsed: boolean;
  rightPanelCollapsed: boolean;
}

// The sizes as the workbench reads them when it mounts. The window-dependent maxima of the first read
// use the default sidebar and right-panel widths.
export function readLayoutSizes(read: (key: string) => string | null, innerWidth: number, uiScale: number): LayoutSizes {
  const sidebarCollapsed = readStoredFlag(read(STORAGE_KEYS.sidebarCollapsed));
  const rightMax = rightPanelMax(innerWidth, uiScale, DEFAULT_SIZES.sidebarWidth, false);
  const viewerMax = fileViewerMax(innerWidth, uiScale, DEFAULT_SIZES.sidebarWidth, false, DEFAULT_SIZES.rightPanelWidth);
  return {
    sidebarWidth: readStoredSize(read(STORAGE_KEYS.sidebarWidth), DEFAULT_SIZES.sidebarWidth, SIDEBAR_RANGE.min, SIDEBAR_RANGE.max),
    rightPanelWidth: readStoredSize(read(STORAGE_KEYS.rightPanelWidth), DEFAULT_SIZES.rightPanelWidth, RIGHT_PANEL_MIN, rightMax),
    fileViewerWidth: readStoredSize(read(STORAGE_KEYS.fileViewerWidth), DEFAULT_SIZES.fileViewerWidth, FILE_VIEWER_MIN, viewerMax),
    planPanelHeight: readStoredSize(
      read(STORAGE_KEYS.planPanelHeight),
      DEFAULT_SIZES.planPanelHeight,
      PLAN_PANEL_RANGE.min,
      PLAN_PANEL_RANGE.max,
    ),
    sidebarCollapsed,
    rightPanelCollapsed: readStoredFlag(read(STORAGE_KEYS.rightPanelCollapsed)),
  };
}

export type ResizeRegion = "sidebar" | "rightPanel" | "fileViewer" | "planPanel";

// A region's size during a drag: the pointer's travel (divided by the UI scale) added to the size at
// the press. The sidebar grows rightwards, the right panel and file viewer leftwards, the plan panel
// upwards.
export function draggedSize(
  region: ResizeRegion,
  start: number,
  delta: { x: number; y: number },
  limits: { uiScale: number; innerWidth: number; sizes: LayoutSizes },
): number {
  const { uiScale, innerWidth, sizes } = limits;
  const dx = delta.x / uiScale;
  const dy = delta.y / uiScale;
  switch (region) {
    case "sidebar":
      return clamp(start + dx, SIDEBAR_RANGE.min, SIDEBAR_RANGE.max);
    case "rightPanel":
      return clamp(start - dx, RIGHT_PANEL_MIN, rightPanelMax(innerWidth, uiScale, sizes.sidebarWidth, sizes.sidebarCollapsed));
    case "fileViewer":
      return clamp(
        start - dx,
        FILE_VIEWER_MIN,
        fileViewerMax(innerWidth, uiScale, sizes.sidebarWidth, sizes.sidebarCollapsed, sizes.rightPanelWidth),
      );
    case "planPanel":
      return clamp(start - dy, PLAN_PANEL_RANGE.min, PLAN_PANEL_RANGE.max);
  }
}

export interface FrameState {
  layout: LayoutKind;
  sizes: LayoutSizes;
  uiScale: number;
  settingsOpen: boolean;
}

// The root element's classes.
export function frameClassNames({ layout, sizes, uiScale, settingsOpen }: FrameState): string {
  const classes = ["app", layout === "phone" ? "layout-compact layout-phone" : "layout-desktop"];
  if (layout === "desktop" && sizes.sidebarCollapsed) classes.push("sidebar-collapsed");
  if (layout === "desktop" && sizes.rightPanelCollapsed) classes.push("right-panel-collapsed");
  if (settingsOpen) classes.push("app--settings");
  if (uiScale === 1) classes.push("ui-scale-default");
  return classes.join(" ");
}

// The root element's style variables.
export function frameStyleVariables({ layout, sizes, uiScale, settingsOpen }: FrameState): Record<string, string> {
  let sidebar: number;
  if (settingsOpen) sidebar = sizes.sidebarCollapsed ? DEFAULT_SIZES.sidebarWidth : sizes.sidebarWidth;
  else if (layout === "phone") sidebar = sizes.sidebarWidth;
  else sidebar = sizes.sidebarCollapsed ? 0 : sizes.sidebarWidth;
  const right = layout === "desktop" && sizes.rightPanelCollapsed ? COLLAPSED_RIGHT_PANEL_WIDTH : sizes.rightPanelWidth;
  return {
    "--sidebar-width": `${sidebar}px`,
    "--right-panel-width": `${right}px`,
    "--file-viewer-width": `${sizes.fileViewerWidth}px`,
    "--plan-panel-height": `${sizes.planPanelHeight}px`,
    "--ui-scale": String(uiScale),
  };
}
