// What the rest of the page may use of onboarding: the first-run flow and the agents' set-up checks.
export { OnboardingFlow, type OnboardingAgent } from "./OnboardingFlow";
export { useSetupChecks, type SetupChecks, type SetupStatus } from "./useSetupChecks";
