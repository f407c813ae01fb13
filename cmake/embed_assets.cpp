// Build step: writes a C++ source that holds every file under a folder as a byte array, with its URL path, MIME
// type, content encoding and entity tag, so that the program serves its web page without reading anything from
// disk. Text files (scripts, style sheets, pages, maps, SVG) are stored brotli-compressed at the highest quality,
// so that they are served as they are stored; files that are compressed already (images, fonts, sounds) are kept
// as they are.
// Usage: korvanth_embed_assets <output.cpp> <folder>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string mime_type(const fs::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".map", "application/json"},            {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                   {".webp", "image/webp"},
      {".ico", "image/x-icon"},                {".woff", "font/woff"},
      {".woff2", "font/woff2"},                {".ttf", "font/ttf"},
      {".otf", "font/otf"},                    {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},                   {".ogg", "audio/ogg"},
      {".wasm", "application/wasm"},           {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
  };
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// A C++ string literal body: printable ASCII as itself, every other byte (and the quote, backslash and question
// mark) as a three-digit octal escape, which cannot swallow the character after it.
void write_literal(std::ostream& out, const std::string& bytes) {
  std::size_t column = 0;
  out << "\"";
  for (unsigned char c : bytes) {
    if (column >= 120) {
      out << "\"\n\"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out << escape;
      column += 4;
    }
  }
  out << "\"";
}

// Whether a file of this type gains from compression: text does, formats that compress themselves do not.
bool is_compressible(const std::string& mime) {
  return mime.starts_with("text/") || mime == "application/json" || mime == "application/manifest+json" ||
         mime == "image/svg+xml" || mime == "application/xml" || mime == "application/wasm" ||
         mime == "image/x-icon";
}

// The brotli form of `bytes`, or nothing when it would not be smaller.
bool brotli_compress(const std::string& bytes, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) return false;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return size < bytes.size();
}

// A strong entity tag from the file's content (64-bit FNV-1a), quoted as HTTP wants it.
std::string entity_tag(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char text[24];
  std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
  return text;
}

std::string literal(const std::string& text) {
  std::ostringstream out;
  write_literal(out, text);
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: korvanth_embed_assets <output.cpp> <folder>\n";
    return 2;
  }
  fs::path output = argv[1];
  fs::path root = argv[2];
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) {
    std::cerr << "korvanth_embed_assets: cannot read " << root << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end());

  std::ostringstream out;
  out << "// Generated from " << root.filename().string() << " by korvanth_embed_assets; do not edit.\n"
      << "#include \"platform/shell_bridge.h\"\n\nnamespace {\n\n";
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(files[i], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::cerr << "korvanth_embed_assets: cannot read " << files[i] << "\n";
      return 1;
    }
    const std::string mime = mime_type(files[i]);
    const std::string etag = entity_tag(bytes);
    std::string stored;
    std::string encoding;
    if (is_compressible(mime) && brotli_compress(bytes, stored)) {
      encoding = "br";
    } else {
      stored = std::move(bytes);
    }
    out << "const char kFile" << i << "[] =\n";
    write_literal(out, stored);
    out << ";\n\n";
    std::string url = "/" + fs::relative(files[i], root).generic_string();
    rows.push_back("    {" + literal(url) + ", " + literal(mime) + ", {kFile" + std::to_string(i) + ", " +
                   std::to_string(stored.size()) + "}, " + literal(encoding) + ", " + literal(etag) + "},\n");
  }
  out << "const shell_bridge::Asset kAssets[] = {\n";
  for (const auto& row : rows) out << row;
  if (rows.empty()) out << "    {\"\", \"\", {}},\n";
  out << "};\n\n}  // namespace\n\n"
      << "std::span<const shell_bridge::Asset> shell_bridge::embedded_assets() {\n"
      << "  return {kAssets, " << rows.size() << "};\n}\n";

  fs::create_directories(output.parent_path());
  fs::path temp = output;
  temp += ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.good()) {
      std::cerr << "korvanth_embed_assets: cannot write " << temp << "\n";
      return 1;
    }
  }
  fs::rename(temp, output);
  return 0;
}
