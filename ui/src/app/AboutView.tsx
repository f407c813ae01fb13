import { useEffect, useState } from "react";
import { appVersion } from "../bridge/shell";
import { APP_ICON, PRODUCT_NAME } from "../lib/appConfig";

// The About window: icon, product name and the running version ("—" while unknown or unreadable).
export function AboutView() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    document.title = `About ${PRODUCT_NAME}`;
    let current = true;
    appVersion().then(
      (value) => current && setVersion(typeof value === "string" && value ? value : null),
      () => current && setVersion(null),
    );
    return () => {
      current = false;
    };
  }, []);
  return (
    <main className="flex h-screen flex-col items-center justify-center gap-2 select-none">
      <img src={APP_ICON} alt={`${PRODUCT_NAME} icon`} width={44} height={44} />
      <h1 className="text-lg font-semibold">{PRODUCT_NAME}</h1>
      <p className="text-sm text-zinc-400">Version: {version ?? "—"}</p>
    </main>
  );
}
