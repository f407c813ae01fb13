// What the rest of the page may use of the GitHub feature: the App's installations and their block.
export { GitHubAppBlock } from "./GitHubAppBlock";
export { useGitHubAppInstallations, type GitHubAppInstallations } from "./useGitHubAppInstallations";
