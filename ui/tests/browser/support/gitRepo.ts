// Real git repositories for the page's suites: a working clone with one commit, pushed to a bare
// origin beside it, made with the git CLI.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export interface GitRepo {
  path: string; // the working clone
  origin: string; // the bare repository it pushes to
  git(...args: string[]): string;
}

export function makeGitRepo(parent: string, name: string, files: Record<string, string> = { "README.md": `# ${name}\n` }): GitRepo {
  const origin = join(parent, `${name}-origin.git`);
  const path = join(parent, name);
  const env = {
    ...process.env,
    GIT_AUTHOR_NAME: "Test",
    GIT_AUTHOR_EMAIL: "test@example.com",
    GIT_COMMITTER_NAME: "Test",
    GIT_COMMITTER_EMAIL: "test@example.com",
    GIT_CONFIG_GLOBAL: "/dev/null",
  };
  const git = (cwd: string, ...args: string[]) => execFileSync("git", args, { cwd, env, encoding: "utf8" });
  mkdirSync(path, { recursive: true });
  git(parent, "init", "-q", "--bare", "-b", "main", origin);
  git(path, "init", "-q", "-b", "main");
  for (const [file, content] of Object.entries(files)) {
    mkdirSync(join(path, file, ".."), { recursive: true });
    writeFileSync(join(path, file), content);
  }
  git(path, "add", "-A");
  git(path, "commit", "-q", "-m", "Initial commit");
  git(path, "remote", "add", "origin", origin);
  git(path, "push", "-q", "-u", "origin", "main");
  return { path, origin, git: (...args) => git(path, ...args) };
}
