// The worker that holds the page's event socket (see workerSocket.ts).
import { serveEventSocket, type AckingSocket } from "./workerSocket";

type Scope = Parameters<typeof serveEventSocket>[0];
serveEventSocket(self as unknown as Scope, WebSocket as unknown as new (url: string) => AckingSocket);
