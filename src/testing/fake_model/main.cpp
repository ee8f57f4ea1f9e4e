// orvello-fake-model: an OpenAI-compatible model endpoint on 127.0.0.1 for end-to-end tests
// and for trying the program without a key. It prints its base URL
// ("http://127.0.0.1:PORT/v1") as the first line of standard output and serves until SIGINT
// or SIGTERM.
//
//   orvello-fake-model [--echo]
//
//   POST /_fake/push      one answer (or a list of them) for a later request:
//       {"content":"...", "reasoning":"...", "tool_calls":[{"id","name","arguments"}],
//        "finish_reason":"...",
//        "shape":{"text_piece":4,"args_piece":6,"delay_ms":0,"break_after":N,"hang":false},
//        "match":{"stream":true|false,"system_contains":"..."}}
//     A request takes the first pushed answer whose match it meets.
//   GET  /_fake/requests  the chat requests so far: [{"stream":bool,"body":<request body>}]
//   POST /_fake/reset     drops the pushed answers and forgets the requests
//   GET  /v1/models       lists the model "fake-model"
//
// With --echo a request nothing was pushed for is answered "You said: <last user text>";
// without it, 400 "fake server: no scripted answer left".
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "testing/fake_openai.h"

namespace testing = orvello::testing;
namespace json = orvello::json;

namespace {

std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

size_t Count(const nlohmann::json& obj, const char* key, size_t fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return fallback;
  return it->get<size_t>();
}

struct Pushed {
  testing::FakeAnswer answer;
  testing::StreamShape shape;
  testing::RequestMatch match;
};

// One pushed answer; an error text for anything malformed.
std::string ReadPushed(const nlohmann::json& v, Pushed& out) {
  if (!v.is_object()) return "an answer must be an object";
  out.answer.content = Text(v, "content");
  out.answer.reasoning = Text(v, "reasoning");
  out.answer.finish_reason = Text(v, "finish_reason");
  if (auto calls = v.find("tool_calls"); calls != v.end()) {
    if (!calls->is_array()) return "tool_calls must be a list";
    for (const auto& c : *calls) {
      if (!c.is_object() || Text(c, "name").empty()) return "a tool call needs a name";
      std::string args = Text(c, "arguments");
      if (args.empty()) {
        auto a = c.find("arguments");
        args = a != c.end() && a->is_object() ? a->dump() : "{}";
      }
      std::string id = Text(c, "id");
      if (id.empty()) id = "call_" + std::to_string(out.answer.tool_calls.size() + 1);
      out.answer.tool_calls.push_back({std::move(id), Text(c, "name"), std::move(args)});
    }
  }
  if (auto shape = v.find("shape"); shape != v.end()) {
    if (!shape->is_object()) return "shape must be an object";
    out.shape.text_piece = std::max<size_t>(1, Count(*shape, "text_piece", 4));
    out.shape.args_piece = std::max<size_t>(1, Count(*shape, "args_piece", 6));
    out.shape.delay = std::chrono::milliseconds(Count(*shape, "delay_ms", 0));
    out.shape.break_after = Count(*shape, "break_after", out.shape.break_after);
    if (auto h = shape->find("hang"); h != shape->end() && h->is_boolean()) {
      out.shape.hang = h->get<bool>();
    }
  }
  if (auto m = v.find("match"); m != v.end()) {
    if (!m->is_object()) return "match must be an object";
    if (auto s = m->find("stream"); s != m->end() && s->is_boolean()) {
      out.match.stream = s->get<bool>();
    }
    out.match.system_contains = Text(*m, "system_contains");
  }
  return {};
}

// The text of the last user message of a chat request.
std::string LastUserText(const nlohmann::json& body) {
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return {};
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object() || Text(*it, "role") != "user") continue;
    auto c = it->find("content");
    if (c == it->end()) return {};
    if (c->is_string()) return c->get<std::string>();
    std::string out;
    if (c->is_array()) {
      for (const auto& part : *c) {
        if (part.is_object() && Text(part, "type") == "text") out += Text(part, "text");
      }
    }
    return out;
  }
  return {};
}

bool Streamed(const nlohmann::json& body) {
  auto it = body.find("stream");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

int main(int argc, char** argv) {
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--echo") {
      echo = true;
    } else {
      std::fprintf(stderr, "orvello-fake-model: unknown flag: %s\nusage: orvello-fake-model [--echo]\n",
                   argv[i]);
      return 2;
    }
  }

  // Before the server starts its threads, so that only sigwait below sees the quit signals.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  testing::FakeOpenAIServer fake;
  if (echo) {
    fake.SetFallback([](const testing::RecordedRequest& req) {
      auto body = json::Parse(req.body);
      if (!body || !body->is_object()) {
        return testing::ErrorReply(400, "fake server: request body is not a JSON object");
      }
      testing::FakeAnswer answer{.content = "You said: " + LastUserText(*body)};
      std::string model = Text(*body, "model");
      if (model.empty()) model = "fake-model";
      return Streamed(*body) ? testing::StreamReply(answer, {}, model)
                             : testing::CompletionReply(answer, model);
    });
  }

  testing::FakeServer& server = fake.Server();
  server.Route("POST", "/_fake/push", [&fake](const testing::RecordedRequest& req) {
    auto body = json::Parse(req.body);
    if (!body) return testing::FakeReply::Text(400, "push: body is not JSON");
    std::vector<Pushed> answers;
    const nlohmann::json list = body->is_array() ? *body : nlohmann::json::array({*body});
    for (const auto& v : list) {
      Pushed p;
      if (std::string err = ReadPushed(v, p); !err.empty()) {
        return testing::FakeReply::Text(400, "push: " + err);
      }
      answers.push_back(std::move(p));
    }
    for (Pushed& p : answers) fake.Push(std::move(p.answer), p.shape, std::move(p.match));
    return testing::FakeReply::Json(200, "{}");
  });
  server.Route("GET", "/_fake/requests", [&fake](const testing::RecordedRequest&) {
    nlohmann::json out = nlohmann::json::array();
    for (const testing::RecordedRequest& r : fake.Requests()) {
      auto body = json::Parse(r.body);
      nlohmann::json b = body ? *body : nlohmann::json(r.body);
      out.push_back({{"stream", body && body->is_object() && Streamed(*body)}, {"body", b}});
    }
    return testing::FakeReply::Json(200, out.dump());
  });
  server.Route("POST", "/_fake/reset", [&fake](const testing::RecordedRequest&) {
    fake.Reset();
    return testing::FakeReply::Json(200, "{}");
  });
  server.Reply("GET", "/v1/models",
               testing::FakeReply::Json(
                   200, R"({"object":"list","data":[{"id":"fake-model","object":"model"}]})"));

  std::printf("%s\n", fake.BaseURL().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&quit, &sig);
  server.Stop();
  return 0;
}
