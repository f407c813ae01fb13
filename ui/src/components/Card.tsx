// A bordered card with a title row; collapsible cards open and close on their header.
import { ChevronRight } from "lucide-react";
import { Collapsible } from "radix-ui";
import type { ReactNode } from "react";

interface CardProps {
  title: string;
  subtitle?: string;
  icon?: ReactNode;
  badges?: ReactNode;
  children?: ReactNode;
}

function CardHeader({ title, subtitle, icon, badges, chevron }: CardProps & { chevron?: ReactNode }) {
  return (
    <div className="flex w-full items-center gap-3 px-4 py-3 text-left">
      {chevron}
      {icon}
      <div className="min-w-0 flex-1">
        <div className="text-sm font-medium text-zinc-100">{title}</div>
        {subtitle && <div className="text-xs text-zinc-400">{subtitle}</div>}
      </div>
      {badges && <div className="flex items-center gap-2">{badges}</div>}
    </div>
  );
}

export function Card(props: CardProps & { collapsible?: boolean; defaultOpen?: boolean }) {
  const { collapsible, defaultOpen = true, children } = props;
  const frame = "rounded-lg border border-zinc-800 bg-zinc-900/60";
  if (!collapsible) {
    return (
      <section aria-label={props.title} className={frame}>
        <CardHeader {...props} />
        {children && <div className="border-t border-zinc-800 px-4 py-3">{children}</div>}
      </section>
    );
  }
  return (
    <Collapsible.Root defaultOpen={defaultOpen} asChild>
      <section aria-label={props.title} className={`group ${frame}`}>
        <Collapsible.Trigger className="w-full rounded-lg outline-none focus-visible:ring-2 focus-visible:ring-zinc-500">
          <CardHeader
            {...props}
            chevron={<ChevronRight size={14} className="text-zinc-500 transition-transform group-data-[state=open]:rotate-90" />}
          />
        </Collapsible.Trigger>
        <Collapsible.Content className="border-t border-zinc-800 px-4 py-3">{children}</Collapsible.Content>
      </section>
    </Collapsible.Root>
  );
}

export function Badge({ children }: { children: ReactNode }) {
  return <span className="rounded-full bg-zinc-800 px-2 py-0.5 text-[11px] font-medium text-zinc-300">{children}</span>;
}

export function Skeleton({ label, className = "" }: { label?: string; className?: string }) {
  return (
    <div
      role={label ? "status" : undefined}
      aria-label={label}
      className={`animate-pulse rounded-lg bg-zinc-800/70 ${className}`}
    />
  );
}
