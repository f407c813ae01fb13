// A handle between two regions; pressing it starts a drag that the layout state follows.
export function ResizeHandle({
  label,
  orientation,
  onPointerDown,
  className = "",
}: {
  label: string;
  orientation: "vertical" | "horizontal";
  onPointerDown: (event: React.PointerEvent) => void;
  className?: string;
}) {
  const shape =
    orientation === "vertical"
      ? "w-1 cursor-col-resize self-stretch -mx-0.5"
      : "h-1 cursor-row-resize w-full -my-0.5";
  return (
    <div
      role="separator"
      aria-label={label}
      aria-orientation={orientation}
      onPointerDown={onPointerDown}
      data-drag-region="false"
      className={`relative z-10 shrink-0 touch-none transition-colors hover:bg-zinc-600/60 ${shape} ${className}`}
    />
  );
}
