/*
 * Fetches a pull request's comments from the product web API and reshapes them for the page.
 * Control runs from workspace to GitHub name to token to request, and the first step that fails
 * ends it with its own text. The answer's JSON is read into the service's record types,
 * into_comment converts each item, and sorted_comments merges the two lists into one. Nothing is
 * kept between calls, so each poll returns the whole list again.
 */
#include "github/pr_comments.h"

#include <algorithm>

#include <fmt/format.h>

#include "sync/product_api.h"
#include "github/github_repo.h"

using github::GitHubPullRequestComment;
using github::PrCommentApiItem;
using github::PrCommentApiUser;
using github::PrCommentsApiResponse;

// The service's records are read under snake_case keys and the page's record uses camelCase ones,
// so a field added to one side needs its own key on the other and a line in into_comment. A key
// marked required makes the read fail when it is missing; the plain fields may be absent.
JSON_READ_DEFINE_RECORD(PrCommentApiUser, "PrCommentApiUser",
                        json_read::required<&PrCommentApiUser::login>("login"),
                        json_read::field<&PrCommentApiUser::avatar_url>("avatar_url"))
JSON_READ_DEFINE_RECORD(PrCommentApiItem, "PrCommentApiItem", json_read::required<&PrCommentApiItem::id>("id"),
                        json_read::field<&PrCommentApiItem::body>("body"),
                        json_read::required<&PrCommentApiItem::created_at>("created_at"),
                        json_read::required<&PrCommentApiItem::html_url>("html_url"),
                        json_read::field<&PrCommentApiItem::user>("user"),
                        json_read::field<&PrCommentApiItem::path>("path"),
                        json_read::field<&PrCommentApiItem::line>("line"),
                        json_read::field<&PrCommentApiItem::start_line>("start_line"),
                        json_read::field<&PrCommentApiItem::side>("side"),
                        json_read::field<&PrCommentApiItem::start_side>("start_side"),
                        json_read::field<&PrCommentApiItem::author_association>("author_association"))
JSON_READ_DEFINE_RECORD(PrCommentsApiResponse, "PrCommentsApiResponse",
                        json_read::field<&PrCommentsApiResponse::review_comments>("review_comments"),
                        json_read::field<&PrCommentsApiResponse::issue_comments>("issue_comments"))
JSON_READ_DEFINE_RECORD(GitHubPullRequestComment, "GitHubPullRequestComment",
                        json_read::field<&GitHubPullRequestComment::id>("id"),
                        json_read::field<&GitHubPullRequestComment::body>("body"),
                        json_read::field<&GitHubPullRequestComment::created_at>("createdAt"),
                        json_read::field<&GitHubPullRequestComment::url>("url"),
                        json_read::field<&GitHubPullRequestComment::author>("author"),
                        json_read::omit_when_absent<&GitHubPullRequestComment::path>("path"),
                        json_read::omit_when_absent<&GitHubPullRequestComment::line>("line"),
                        json_read::omit_when_absent<&GitHubPullRequestComment::start_line>("startLine"),
                        json_read::omit_when_absent<&GitHubPullRequestComment::side>("side"),
                        json_read::omit_when_absent<&GitHubPullRequestComment::start_side>("startSide"),
                        json_read::omit_when_absent<&GitHubPullRequestComment::author_association>(
                            "authorAssociation"))

namespace github {

// Takes the item by value so that its strings can be moved out instead of copied.
GitHubPullRequestComment into_comment(PrCommentApiItem item) {
  // The initializer leaves `author` out, so it starts empty and is set below only when the service
  // sent a user. An absent body becomes "", while the other optional values stay absent.
  GitHubPullRequestComment comment{.id = item.id,
                                   .body = std::move(item.body).value_or(""),
                                   .created_at = std::move(item.created_at),
                                   .url = std::move(item.html_url),
                                   .path = std::move(item.path),
                                   .line = item.line,
                                   .start_line = item.start_line,
                                   .side = std::move(item.side),
                                   .start_side = std::move(item.start_side),
                                   .author_association = std::move(item.author_association)};
  if (item.user) comment.author = GitHubPullRequestAuthor{std::move(item.user->login), std::move(item.user->avatar_url)};
  return comment;
}

// The order of the merge matters because the sort is stable: equal times keep review comments
// ahead of conversation comments. Review comments at 10:00 and 12:00 with conversation comments at
// 10:00 and 11:00 come out as review 10:00, conversation 10:00, conversation 11:00, review 12:00.
std::vector<GitHubPullRequestComment> sorted_comments(PrCommentsApiResponse response) {
  std::vector<GitHubPullRequestComment> comments;
  comments.reserve(response.review_comments.size() + response.issue_comments.size());
  // The loop goes over pointers because a braced list of the vectors themselves would hold const
  // copies, and the items could not be moved out of them.
  for (auto* list : {&response.review_comments, &response.issue_comments}) {
    for (auto& item : *list) comments.push_back(into_comment(std::move(item)));
  }
  // std::string compares as unsigned bytes, so a prefix sorts first and non-ASCII after ASCII.
  std::stable_sort(comments.begin(), comments.end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  return comments;
}

Result<std::vector<GitHubPullRequestComment>> get_github_pull_request_comments(AppState& state,
                                                                               const AccessToken& token,
                                                                               const std::string& workspace_id,
                                                                               std::uint64_t pr_number) {
  auto entry = state.workspace(workspace_id);
  if (!entry) return fail(entry.error());
  auto target = github_target(*entry);
  if (!target) return fail(target.error());
  // The remote's parse answers only "owner/name", one slash between two non-empty parts.
  const std::string& name = target->repo;
  // For "octo/site" the slash is at 4, so the owner is substr(0, 4), "octo", and the name is
  // substr(5), "site". The split relies on a slash being there: with npos, `slash + 1` wraps to 0
  // and both parts would be the whole text.
  const auto slash = name.find('/');
  // The token is asked for only after the local lookups, so an unknown workspace or a remote that
  // is not on GitHub is answered without it.
  auto bearer = token();
  if (!bearer) return fail(bearer.error());
  // Owner and name are escaped separately, after the split, so that no character of theirs can end
  // a query value early.
  const std::string path = fmt::format("/v1/github/pr-comments?pr_number={}&owner={}&repo={}", pr_number,
                                       http_client::escape(name.substr(0, slash)),
                                       http_client::escape(name.substr(slash + 1)));
  auto answer = send_to_product_api({.method = "GET", .path = path}, *bearer);
  // This covers a request that got no answer; an answer with a bad status is handled below, where
  // its body can supply the detail.
  if (!answer) return fail(product_api::request_failed("PR comments", answer.error()));
  // A body that broke off reads as empty, whatever the status.
  const std::string body = answer->body_error ? std::string() : std::move(answer->body);
  // The status is tested before the body is read as JSON, so a refusal is reported with its status
  // and not as a parse error.
  if (!http_client::is_success(answer->status)) {
    return fail(product_api::refusal("Failed to load PR comments", answer->status, product_api::error_detail(body)));
  }
  auto parsed = json_read::read_text<PrCommentsApiResponse>(body);
  if (!parsed) return fail("parse PR comments response: " + parsed.error());
  return sorted_comments(std::move(*parsed));
}

}  // namespace github
