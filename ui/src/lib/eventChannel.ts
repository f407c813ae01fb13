// A small typed channel of named events between parts of the page that must not import one another:
// a listener subscribes by name (the answer unsubscribes); `emit` tells every listener of a name, `ask`
// asks the newest one and answers what it answers (undefined while nobody listens).
// A listener that throws on an `emit` is reported on the console and stops neither the sender nor the
// other listeners; what an `ask` throws goes to the one who asked.

// Each event's listener: what it is given and what it answers.
export type EventMap = { [name: string]: (...args: never[]) => unknown };

export interface EventChannel<E extends EventMap> {
  on<K extends keyof E>(name: K, listener: E[K]): () => void;
  emit<K extends keyof E>(name: K, ...args: Parameters<E[K]>): void;
  ask<K extends keyof E>(name: K, ...args: Parameters<E[K]>): ReturnType<E[K]> | undefined;
  listens(name: keyof E): boolean;
}

export function createEventChannel<E extends EventMap>(label: string): EventChannel<E> {
  const listeners = new Map<keyof E, Array<E[keyof E]>>();
  const of = <K extends keyof E>(name: K) => (listeners.get(name) ?? []) as Array<E[K]>;
  return {
    on(name, listener) {
      listeners.set(name, [...of(name), listener]);
      return () => listeners.set(name, of(name).filter((entry) => entry !== listener));
    },
    emit(name, ...args) {
      for (const listener of of(name)) {
        try {
          listener(...args);
        } catch (error) {
          console.warn(`[${label}] a listener of "${String(name)}" failed`, error);
        }
      }
    },
    ask(name, ...args) {
      const newest = of(name).at(-1);
      return newest ? (newest(...args) as ReturnType<E[typeof name]>) : undefined;
    },
    listens: (name) => of(name).length > 0,
  };
}
