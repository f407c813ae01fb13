// The figures the page benchmarks print: the median and a percentile of a run's samples, and the load average.
import { loadavg } from "node:os";

export const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The sample at `share` (0.95 for the 95th percentile); `empty` when there is none.
export const percentile = (values: number[], share: number, empty = 0) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * share))] ?? empty;
};

// The load average over 1, 5 and 15 minutes.
export const loadText = (digits = 1) => loadavg().map((value) => value.toFixed(digits)).join(" ");
