// The frame's file viewer, for views deep in the frame (a file link in a thread) to open a workspace file in.
import { createContext } from "react";

export const OpenFileInPage = createContext<((path: string) => void) | undefined>(undefined);

// The settings at the local agents' section, for a thread's error that names a missing key.
export const OpenAgentSettings = createContext<(() => void) | undefined>(undefined);
