// What the rest of the page may use of the cloud feature: the Cloud page, the sidebar's task rows and
// the hook that lists the tasks and runs.
export { CloudPage } from "./CloudPage";
export { CloudTaskRows, cloudTasksOfGroup } from "./CloudTaskRows";
export { useCloudRuns, type CloudRuns } from "./useCloudRuns";
