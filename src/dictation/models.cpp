/*
 * Builds the list of speech models, from the table compiled in or from JSON fetched at start, and
 * turns ids from it into file paths and status records. A served list is accepted whole or not at
 * all: the first bad entry rejects it, and the compiled-in table is used instead. The path
 * functions look ids up in the catalogue held by the context's services, so the file name in a
 * path comes from a catalogue entry, not straight from a caller's text.
 */
#include "dictation/models.h"

#include <fmt/format.h>

#include <cstdio>
#include <set>

#include "core/http_client.h"
#include "core/json_read.h"
#include "core/program_env.h"
#include "core/text.h"

namespace dictation {
// One entry as a served catalogue lists it.
struct ServedModel {
  std::string id;
  std::string url;
  std::string sha256;
};
}  // namespace dictation

JSON_READ_TYPE(dictation::ServedModel);
JSON_READ_DEFINE_RECORD(dictation::ServedModel, "DictationModel",
                        json_read::required<&dictation::ServedModel::id>("id"),
                        json_read::required<&dictation::ServedModel::url>("url"),
                        json_read::required<&dictation::ServedModel::sha256>("sha256"))

namespace dictation {

namespace {

// The public host of the whisper.cpp model repository; the file names and digests belong to the published files.
constexpr std::string_view kModelRepository = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

// The file name and address are built before the return moves `id` away: "tiny" gives
// "ggml-tiny.bin", appended to the repository address.
DictationModelInfo entry(std::string id, std::string sha256) {
  std::string file_name = "ggml-" + id + ".bin";
  std::string url = std::string(kModelRepository) + file_name;
  return {std::move(id), std::move(file_name), std::move(url), std::move(sha256)};
}

}  // namespace

const Catalogue& built_in_catalogue() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const Catalogue catalogue = {
      entry("tiny", "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"),
      entry("base", "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"),
      entry("small", "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"),
      entry("medium", "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208"),
      entry("large-v3", "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2"),
  };
  return catalogue;
}

Result<Catalogue> parse_catalogue(std::string_view text) {
  auto served = json_read::read_text<std::vector<ServedModel>>(text);
  if (!served) return fail("Failed to read the dictation model catalogue: " + served.error());
  Catalogue catalogue;
  // Holds copies of the ids seen so far, since an accepted id is moved out of `model` below. Ids
  // are compared exactly, so "base" and "Base" count as two.
  std::set<std::string> ids;
  for (auto& model : *served) {
    if (model.id.empty() || !ids.insert(model.id).second) return fail("Dictation model catalogue: empty or repeated id \"" + model.id + "\"");
    // The id becomes part of a file name: nothing that could leave the model folder.
    if (model.id.find_first_of("/\\") != std::string::npos || model.id.starts_with(".")) {
      return fail("Dictation model catalogue: unusable id \"" + model.id + "\"");
    }
    // Its digest comes with the address: over plain http from elsewhere, both could be swapped on the way.
    if (!http_client::is_https_or_loopback_http(model.url)) {
      return fail("Dictation model catalogue: the address of \"" + model.id + "\" is not https (plain http only to this machine)");
    }
    // Lowered before the check, which therefore lists only small letters. 64 is the 32 bytes of a
    // SHA-256 digest at two digits each.
    std::string digest = text::ascii_lower(model.sha256);
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return fail("Dictation model catalogue: the digest of \"" + model.id + "\" is not a SHA-256");
    }
    std::string file_name = "ggml-" + model.id + ".bin";
    catalogue.push_back({std::move(model.id), std::move(file_name), std::move(model.url), std::move(digest)});
  }
  return catalogue;
}

Catalogue program_catalogue() {
  auto url = program_env::get(kCatalogueUrlVariable);
  // A variable set to nothing counts as unset: no request is made.
  if (!url || url->empty()) return built_in_catalogue();
  auto answer = http_client::send({.url = *url,
                                   .connect_limit = std::chrono::seconds(5),
                                   .total_limit = std::chrono::seconds(10),
                                   .plain_http_only_to_loopback = true});
  // Tested in this order because a status exists only once an answer came, and an error page must
  // not reach the JSON reader: a 404 is reported by its status text, not as a parse failure.
  Result<Catalogue> served = !answer                                   ? fail(answer.error())
                             : !http_client::is_success(answer->status) ? fail(http_client::status_text(answer->status))
                                                                        : parse_catalogue(answer->body);
  if (served) return *served;
  std::fprintf(stderr, "korvanth: dictation model catalogue at %s not used: %s\n", url->c_str(), served.error().c_str());
  return built_in_catalogue();
}

std::optional<DictationModelInfo> model_info(const Catalogue& catalogue, std::string_view id) {
  for (const auto& info : catalogue) {
    if (info.id == id) return info;
  }
  return std::nullopt;
}

std::filesystem::path model_dir(const api::AppHandle& app) { return app.state->data_dir / "models" / "whisper"; }

namespace {

// Shared by both path functions, so the two files lie in one folder and differ only by the suffix:
// "base" gives "ggml-base.bin" and "ggml-base.bin.partial". It does not look whether the file
// exists.
Result<std::filesystem::path> file_in_model_dir(const Context& context, std::string_view id, std::string_view suffix) {
  auto info = model_info(context.services->catalogue, id);
  if (!info) return fail(fmt::format("Unknown dictation model: {}", id));
  return model_dir(context.app) / (info->file_name + std::string(suffix));
}

}  // namespace

Result<std::filesystem::path> model_path(const Context& context, std::string_view id) {
  return file_in_model_dir(context, id, "");
}

Result<std::filesystem::path> model_temp_path(const Context& context, std::string_view id) {
  return file_in_model_dir(context, id, ".partial");
}

// Takes the caller's word that the file is there; the disk is not looked at.
types::DictationModelStatus ready_status(std::string_view id, const std::filesystem::path& path) {
  return {.state = types::DictationModelState::Ready, .model_id = std::string(id), .path = text::path_text(path)};
}

types::DictationModelStatus missing_status(std::string_view id) {
  return {.state = types::DictationModelState::Missing, .model_id = std::string(id)};
}

std::string resolve_model_id(const Context& context, const std::optional<std::string>& requested) {
  std::string id;
  if (requested) {
    id = *requested;
  } else {
    std::string stored = context.state().settings_copy().dictation_model_id;
    // Blankness is tested, but the text is kept untrimmed: " base" matches no built-in entry and
    // reaches "base" only through the fallback below.
    id = text::is_blank(stored) ? std::string(kFallbackModelId) : std::move(stored);
  }
  if (!model_info(context.services->catalogue, id)) id = kFallbackModelId;
  return id;
}

}  // namespace dictation
