// What the rest of the page may use of the account feature: the sign-in landing, the session hooks,
// the stored profile and the browser returns' events.
export { LandingPage } from "./LandingPage";
export { useAccountService, useAccountSession } from "./useAccountSession";
export { ACCOUNT_KEYS, GITHUB_APP_ERROR_EVENT, GITHUB_APP_SUCCESS_EVENT, canAskAccountTexts, hasAccountSession, loadAccountProfile, type AccountProfile } from "./accountSession";
export { UpgradeButton } from "./UpgradeButton";
