// The fetch tool's text extraction against the HTML parser alone, on one generated page of
// about 1 MiB shaped like a real one: a head with metadata, styles and scripts, navigation,
// articles of paragraphs with links and inline markup, lists, tables, comments and a footer.
//
//   extract/ours     ExtractReadableText (parse into the arena, text and title walks,
//                    white space collapsed)
//   extract/anchor   gumbo's parse of the same bytes with its default options, and freeing
//                    the tree
//
// Our walk and text work must not dominate: the target is at most 1.5x.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "ratio_report.h"
#include "tools/builtin/html_text.h"

namespace {

// Builds one HTML page, article by article, until it reaches the target size. The fixed seed 3
// makes every run produce the same page.
std::string Page(size_t target) {
  std::mt19937_64 rng(3);
  const char* words[] = {"the",    "parser",  "returns", "a",       "value",  "for",
                         "every",  "request", "while",   "buffers", "stream", "into",
                         "memory", "quickly", "error",   "handler", "config", "résumé",
                         "naïve",  "über",    "data",    "client",  "server", "index"};
  // Joins n randomly picked words with single spaces, with no trailing space. When n is 0 it
  // returns an empty string.
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[rng() % std::size(words)];
    }
    return s;
  };
  std::string p =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Generated documentation page</title>"
      "<link rel=\"stylesheet\" href=\"/static/site.css\">"
      "<style>body{font-family:sans-serif}.nav a{color:#333}.code{background:#eee}</style>"
      "<script>window.dataLayer=window.dataLayer||[];function gtag(){dataLayer.push(arguments)}"
      "</script></head><body><header class=\"site-header\"><nav class=\"nav\"><ul>";
  // Thirty navigation links of two words each.
  for (int i = 0; i < 30; ++i) {
    p += "<li><a href=\"/docs/section-" + std::to_string(i) + "\">" + sentence(2) + "</a></li>";
  }
  p += "</ul></nav></header><main id=\"content\">";
  int n = 0;
  // The size is checked only before each article, so the page ends past the target by up to one
  // article plus the footer.
  while (p.size() < target) {
    p += "<article class=\"post\" id=\"post-" + std::to_string(n) + "\"><h2>" + sentence(6) +
         "</h2><div class=\"meta\"><span class=\"author\">" + sentence(2) +
         "</span> · <time datetime=\"2024-01-01\">Jan 1</time></div>";
    // Six paragraphs per article, each mixing plain words with a link, inline code and emphasis.
    for (int k = 0; k < 6; ++k) {
      p += "<p>" + sentence(20) + " <a href=\"https://example.com/" + std::to_string(n) + "\">" +
           sentence(3) + "</a> <code class=\"code\">" + sentence(2) + "</code> " + "<em>" +
           sentence(4) + "</em>, " + sentence(15) + ".</p>";
    }
    p += "<ul class=\"list\">";
    for (int k = 0; k < 5; ++k) p += "<li>" + sentence(8) + "</li>";
    p += "</ul><table class=\"data\"><thead><tr><th>Name</th><th>Value</th></tr></thead><tbody>";
    for (int k = 0; k < 4; ++k) {
      p += "<tr><td>" + sentence(2) + "</td><td>" + std::to_string(rng() % 1000) + "</td></tr>";
    }
    // Each article ends with an HTML comment and a JSON-LD script, so the extractor meets non-text
    // nodes inside the body as well.
    p += "</tbody></table><!-- post " + std::to_string(n) +
         " end -->"
         "<script type=\"application/ld+json\">{\"@type\":\"Article\"}</script></article>";
    ++n;
  }
  p += "</main><footer><div class=\"footer\">" + sentence(12) + "</div></footer></body></html>";
  return p;
}

// The byte count of the extracted text is taken from the last iteration. It is reported next to
// the bytes read per second.
void ExtractOurs(benchmark::State& state, const std::string* page) {
  auto ctx = orvello::Background();
  size_t chars = 0;
  for (auto _ : state) {
    auto r = orvello::tools::builtin::ExtractReadableText(ctx, *page, "text/html; charset=utf-8");
    chars = r.text.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["text_bytes"] = static_cast<double>(chars);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page->size()));
}

// Parses and frees the tree on every iteration, so the anchor pays for allocation and release just
// as the extractor does.
void ExtractAnchor(benchmark::State& state, const std::string* page) {
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, page->data(), page->size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page->size()));
}

}  // namespace

// Builds the page before registering, and passes it to both benchmarks by pointer. The page lives
// in main, so it outlives every run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A target of 1 << 20, which is 1 MiB.
  const std::string page = Page(1 << 20);
  std::printf("page: %zu bytes\n", page.size());
  std::fflush(stdout);

  // Real time in milliseconds, with each benchmark running for at least one second.
  auto tune = [](benchmark::internal::Benchmark* b) {
    b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
  };
  tune(benchmark::RegisterBenchmark("extract/ours", ExtractOurs, &page));
  tune(benchmark::RegisterBenchmark("extract/anchor", ExtractAnchor, &page));

  // The collector keeps the runs' results, so the ratio of the two timings can be printed after
  // all benchmarks end, against the 1.5 limit.
  orvello::bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  orvello::bench::PrintRatio(collector, "extract/ours", "extract/anchor",
                             "ExtractReadableText / gumbo parse", 1.5);
  return 0;
}
