// The render_ui tool: the model asks for a native interactive view inline in the conversation.
// The tool draws nothing; it checks the arguments against the closed payload contract and
// answers the normalised payload (compact JSON) that the front end renders, or one plain error.
//
// Unlike the other built-in tools it never answers a result envelope: on success the result
// text is the payload itself; on failure the text is empty and the error carries the message
// for the model ("render_ui payload is too large: N bytes (max 131072); ...", "render_ui only
// accepts version 3 or 4; ...", the contract's messages, or the JSON reader's own errors).
#pragma once

#include <string>
#include <string_view>

#include "tools/tool.h"

namespace orvello::tools::builtin {

// No settings, no state, no permission class and no confirmation.
// Thread safety: thread-safe (stateless).
class RenderUITool : public Tool {
 public:
  std::string Description() const override;
  std::string Name() const override;
  RunResult Run(const ContextPtr& ctx, std::string_view args) override;
  std::string Schema() const override;
};

}  // namespace orvello::tools::builtin
