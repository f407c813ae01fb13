// The page's one toaster: dark, bottom right, at most three toasts, each for three seconds.
import { CircleCheck, CircleX, Info, Loader2, TriangleAlert } from "lucide-react";
import { Toaster as SonnerToaster } from "sonner";

export { toast } from "sonner";

export function Toaster() {
  return (
    <SonnerToaster
      theme="dark"
      position="bottom-right"
      visibleToasts={3}
      duration={3000}
      gap={8}
      offset={16}
      icons={{
        success: <CircleCheck size={16} className="text-green-400" />,
        info: <Info size={16} className="text-zinc-400" />,
        warning: <TriangleAlert size={16} className="text-amber-400" />,
        error: <CircleX size={16} className="text-red-400" />,
        loading: <Loader2 size={16} className="animate-spin text-zinc-400" />,
      }}
    />
  );
}
