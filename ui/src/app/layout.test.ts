import { describe, expect, it } from "vitest";
import {
  draggedSize,
  frameClassNames,
  frameStyleVariables,
  layoutKindFor,
  readLayoutSizes,
  type LayoutSizes,
} from "./layout";

const sizes = (over: Partial<LayoutSizes> = {}): LayoutSizes => ({
  sidebarWidth: 300,
  rightPanelWidth: 320,
  fileViewerWidth: 480,
  planPanelHeight: 220,
  sidebarCollapsed: false,
  rightPanelCollapsed: false,
  ...over,
});

describe("layout kind", () => {
  it.each([
    [320, "phone"],
    [520, "phone"],
    [521, "desktop"],
    [1450, "desktop"],
  ])("a window %i px wide uses the %s layout", (width, kind) => {
    expect(layoutKindFor(width)).toBe(kind);
  });
});

describe("stored sizes", () => {
  const read = (stored: Record<string, string | undefined>) => (key: string) => stored[key] ?? null;
  it.each([
    { name: "sidebar 500 reads as 420", stored: { "korvanth.sidebarWidth": "500" }, key: "sidebarWidth", want: 420 },
    { name: "sidebar 100 reads as 220", stored: { "korvanth.sidebarWidth": "100" }, key: "sidebarWidth", want: 220 },
    { name: "sidebar abc reads as 280", stored: { "korvanth.sidebarWidth": "abc" }, key: "sidebarWidth", want: 280 },
    { name: "sidebar blank reads as 280", stored: { "korvanth.sidebarWidth": " " }, key: "sidebarWidth", want: 280 },
    { name: "a missing right panel reads as 230, below its drag minimum", stored: {}, key: "rightPanelWidth", want: 230 },
    { name: "right panel 100 reads as 270", stored: { "korvanth.rightPanelWidth": "100" }, key: "rightPanelWidth", want: 270 },
    // 1450 - 280 - 360 = 810
    { name: "right panel 2000 reads as the window's maximum", stored: { "korvanth.rightPanelWidth": "2000" }, key: "rightPanelWidth", want: 810 },
    // 1450 - 280 - 230 - 320 = 620
    { name: "file viewer 5000 reads as the window's maximum", stored: { "korvanth.fileViewerWidth": "5000" }, key: "fileViewerWidth", want: 620 },
    { name: "plan panel 9 reads as 140", stored: { "korvanth.planPanelHeight": "9" }, key: "planPanelHeight", want: 140 },
    { name: "plan panel Infinity reads as 220", stored: { "korvanth.planPanelHeight": "Infinity" }, key: "planPanelHeight", want: 220 },
    { name: "only the text true collapses", stored: { "korvanth.sidebarCollapsed": "TRUE" }, key: "sidebarCollapsed", want: false },
    { name: "true collapses", stored: { "korvanth.rightPanelCollapsed": "true" }, key: "rightPanelCollapsed", want: true },
  ])("$name", ({ stored, key, want }) => {
    expect(readLayoutSizes(read(stored), 1450, 1)[key as keyof LayoutSizes]).toBe(want);
  });

  it("keeps the right panel's maximum within 270 to 960 and divides the window by the UI scale", () => {
    expect(readLayoutSizes(read({ "korvanth.rightPanelWidth": "2000" }), 600, 1).rightPanelWidth).toBe(270);
    expect(readLayoutSizes(read({ "korvanth.rightPanelWidth": "2000" }), 4000, 1).rightPanelWidth).toBe(960);
    // 1450 / 2 - 280 - 360 = 85, so the floor of 270 holds
    expect(readLayoutSizes(read({ "korvanth.rightPanelWidth": "2000" }), 1450, 2).rightPanelWidth).toBe(270);
  });
});

describe("dragging a handle", () => {
  const limits = { uiScale: 1, innerWidth: 1450, sizes: sizes() };
  it.each([
    { region: "sidebar", start: 300, delta: { x: 40, y: 0 }, want: 340 },
    { region: "sidebar", start: 300, delta: { x: 400, y: 0 }, want: 420 },
    { region: "rightPanel", start: 320, delta: { x: 40, y: 0 }, want: 280 },
    { region: "rightPanel", start: 320, delta: { x: -1000, y: 0 }, want: 790 },
    { region: "fileViewer", start: 480, delta: { x: -20, y: 0 }, want: 500 },
    // 1450 - 300 - 320 - 320 = 510
    { region: "fileViewer", start: 480, delta: { x: -100, y: 0 }, want: 510 },
    { region: "planPanel", start: 220, delta: { x: 0, y: -50 }, want: 270 },
    { region: "planPanel", start: 220, delta: { x: 0, y: 500 }, want: 140 },
  ] as const)("$region from $start by $delta.x,$delta.y gives $want", ({ region, start, delta, want }) => {
    expect(draggedSize(region, start, delta, limits)).toBe(want);
  });

  it("divides the pointer's travel by the UI scale", () => {
    expect(draggedSize("sidebar", 300, { x: 40, y: 0 }, { ...limits, uiScale: 2 })).toBe(320);
  });
});

describe("root classes and variables", () => {
  it.each([
    {
      name: "desktop, everything open",
      state: { layout: "desktop", sizes: sizes(), uiScale: 1, settingsOpen: false },
      classes: "app layout-desktop ui-scale-default",
      sidebar: "300px",
      right: "320px",
    },
    {
      name: "desktop, both collapsed",
      state: { layout: "desktop", sizes: sizes({ sidebarCollapsed: true, rightPanelCollapsed: true }), uiScale: 1.2, settingsOpen: false },
      classes: "app layout-desktop sidebar-collapsed right-panel-collapsed",
      sidebar: "0px",
      right: "44px",
    },
    {
      name: "settings over a collapsed sidebar",
      state: { layout: "desktop", sizes: sizes({ sidebarCollapsed: true }), uiScale: 1, settingsOpen: true },
      classes: "app layout-desktop sidebar-collapsed app--settings ui-scale-default",
      sidebar: "280px",
      right: "320px",
    },
    {
      name: "phone keeps widths and ignores collapse",
      state: { layout: "phone", sizes: sizes({ sidebarCollapsed: true, rightPanelCollapsed: true }), uiScale: 1, settingsOpen: false },
      classes: "app layout-compact layout-phone ui-scale-default",
      sidebar: "300px",
      right: "320px",
    },
  ] as const)("$name", ({ state, classes, sidebar, right }) => {
    expect(frameClassNames(state)).toBe(classes);
    const vars = frameStyleVariables(state);
    expect(vars["--sidebar-width"]).toBe(sidebar);
    expect(vars["--right-panel-width"]).toBe(right);
    expect(vars["--ui-scale"]).toBe(String(state.uiScale));
  });
});
