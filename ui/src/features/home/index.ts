// What the rest of the page may use of the home page: the page and the send of its composer.
export { HomePage } from "./HomePage";
export { useHomeSend } from "./useHomeSend";
export { RunEnvironmentSwitch, type CloudAgent, type RunEnvironment } from "./RunEnvironment";
