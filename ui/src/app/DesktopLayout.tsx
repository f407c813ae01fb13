// The desktop layout: the sidebar, the main section (the update toast, the top bar, the thread tabs and the
// centre) and the right panel, each with its resize handle; the settings page replaces all of it.
import type { ReactNode } from "react";
import type { Updater } from "../services/updater";
import { ResizeHandle } from "./ResizeHandle";
import { TopBar } from "./TopBar";
import { UpdateToast } from "./UpdateToast";
import type { LayoutState } from "./useLayoutState";

export function DesktopLayout(props: {
  layout: LayoutState;
  updater: Updater;
  settingsView: ReactNode | null;
  sidebar: ReactNode;
  title: string | null;
  // Whether a workspace is shown: its right panel can be hidden from the top bar.
  hasWorkspace: boolean;
  threadTabs: ReactNode;
  center: ReactNode;
  rightPanel: ReactNode;
}) {
  const { layout, updater } = props;
  const { sizes } = layout;
  if (props.settingsView) {
    return (
      <section aria-label="Settings page" className="flex min-h-0 min-w-0 flex-1 flex-col">
        <UpdateToast updater={updater} />
        {props.settingsView}
      </section>
    );
  }
  return (
    <>
      {!sizes.sidebarCollapsed && (
        <>
          <div className="h-full w-[var(--sidebar-width)] shrink-0 border-r border-zinc-800">{props.sidebar}</div>
          <ResizeHandle label="Resize sidebar" orientation="vertical" onPointerDown={(event) => layout.startResize("sidebar", event)} />
        </>
      )}
      <main className="flex min-h-0 min-w-0 flex-1 flex-col">
        <UpdateToast updater={updater} />
        <TopBar
          title={props.title}
          onShowSidebar={sizes.sidebarCollapsed ? () => layout.setSidebarCollapsed(false) : undefined}
          onHideRightPanel={props.hasWorkspace && !sizes.rightPanelCollapsed ? () => layout.setRightPanelCollapsed(true) : undefined}
        />
        {props.threadTabs}
        {props.center}
      </main>
      {props.rightPanel && (
        <>
          {!sizes.rightPanelCollapsed && (
            <ResizeHandle label="Resize right panel" orientation="vertical" onPointerDown={(event) => layout.startResize("rightPanel", event)} />
          )}
          {props.rightPanel}
        </>
      )}
    </>
  );
}
