// The records the host sends and takes, keyed exactly as the host writes them, the bound
// methods the page calls with their arguments and results, and the events the host emits.
// Lists and maps that are empty on the host side may arrive as null.

// ---------------------------------------------------------------------------------------------
// Shared records

export interface Usage {
  prompt_tokens?: number;
  completion_tokens?: number;
  total_tokens?: number;
  cached_prompt_tokens?: number;
  reasoning_tokens?: number;
}

export interface Diagnostic {
  code?: string;
  source?: string;
  severity?: string;
  message?: string;
  detail?: string;
  recoverable?: boolean;
  context?: Record<string, unknown> | null;
  cause?: string;
}

// ---------------------------------------------------------------------------------------------
// Start-up, sessions and history

export interface StartupStatusView {
  phase: string;
  error?: string;
  ready: boolean;
}

export interface SessionSummary {
  id: string;
  title: string;
  workspace: string;
  last_activity: string;
  message_count: number;
}

export interface HistoryToolCall {
  id: string;
  name: string;
  args?: unknown;
}

export interface HistoryToolResult {
  tool_call_id: string;
  status: string;
  result: string;
  permission_class?: string;
  affected_paths?: string[] | null;
  truncated?: boolean;
  duration_ms?: number;
  exit_code?: number;
}

export interface HistoryMessage {
  id: string;
  session_id: string;
  turn_id: string;
  role: string;
  content: string;
  usage?: Usage;
  tool_calls?: HistoryToolCall[] | null;
  tool_result?: HistoryToolResult;
  created_at: string;
}

export interface RecoveryWarningView {
  line?: number;
  message: string;
}

export interface SessionLoadView {
  messages: HistoryMessage[] | null;
  warnings?: RecoveryWarningView[] | null;
}

export interface LocalFileAttachment {
  name: string;
  path: string;
  size: number;
  mime_type: string;
  content: string;
  encoding: string;
  confirmed: boolean;
  supported: boolean;
  support_error?: string;
}

export interface QuestionResponseView {
  selected_option_id?: string;
  selected_label?: string;
  free_text?: string;
  skipped: boolean;
}

// ---------------------------------------------------------------------------------------------
// Session commands, workspace files, git

export interface SlashResult {
  output: string;
  close_session: boolean;
  submitted_message: string;
}

export interface CommandMetaView {
  name: string;
  aliases: string[] | null;
  args: string;
  desc: string;
}

export interface ContextWindowStatusView {
  model: string;
  context_window: number;
  used_tokens: number;
  remaining_tokens: number;
  remaining_percent: number;
  usable_input_tokens: number;
  threshold_tokens: number;
  auto_compact_enabled: boolean;
  estimated: boolean;
  state: string;
}

export interface CompactSessionResultView {
  output: string;
  before: ContextWindowStatusView;
  after: ContextWindowStatusView;
}

export interface FileInfo {
  name: string;
  rel_path: string;
  is_dir: boolean;
  size: number;
}

export interface GitChange {
  path: string;
  status: string;
}

export interface GitFileDiff {
  path: string;
  status: string;
  old_content: string;
  new_content: string;
}

// ---------------------------------------------------------------------------------------------
// Settings

export interface ModelView {
  provider: string;
  model: string;
  models: string[] | null;
  api_base: string;
  api_key: string;
  max_tokens: number;
  context_window: number;
  context_windows: Record<string, number> | null;
  auto_compact: boolean;
  auto_compact_threshold: number;
  compact_prompt: string;
  compact_prompt_file: string;
}

export interface ProviderModelView {
  id: string;
  enabled: boolean;
  context_window: number;
  max_tokens: number;
  supports_tools: boolean;
  supports_reasoning: boolean;
}

export interface ProviderView {
  id: string;
  name: string;
  kind: string;
  managed: boolean;
  enabled: boolean;
  api_base: string;
  api_key: string;
  api_key_set: boolean;
  models: ProviderModelView[] | null;
}

export interface ProvidersView {
  active_id: string;
  items: ProviderView[] | null;
}

export interface MCPPermissionsView {
  read: boolean;
  write: boolean;
}

export interface MCPServerView {
  id: string;
  display_name: string;
  enabled: boolean;
  builtin: boolean;
  transport: string;
  url: string;
  status: string;
  tool_count: number;
  permissions: MCPPermissionsView;
  last_error: string;
}

export interface MCPView {
  enabled: boolean;
  servers: MCPServerView[] | null;
}

export interface MCPImportResult {
  mcp: MCPView;
  imported: string[] | null;
  skipped: string[] | null;
  errors: string[] | null;
}

export interface ToolsView {
  workspace_root: string;
  permission_policy: string;
  confirm_writes: boolean;
  mcp: MCPView;
}

export interface AppearanceView {
  theme: string;
  custom_css: string;
}

export interface ChannelView {
  enabled: boolean;
  stream: boolean;
  render: boolean;
}

export interface ChannelsView {
  wechat: ChannelView;
}

export interface WeChatView {
  enabled: boolean;
  auto_start: boolean;
  state_dir: string;
  default_workspace: string;
  allowed_users: string[] | null;
}

export interface MemoryView {
  enabled: boolean;
  dir: string;
  namespace: string;
  auto_recall: boolean;
  auto_write: boolean;
  auto_write_max_per_turn: number;
  min_confidence_inject: number;
  recent_context: boolean;
  recent_context_days: number;
  recent_context_max_chars: number;
  profile_max_chars: number;
  daily_top_k: number;
  daily_max_context_chars: number;
  daily_backend: string;
  daily_outbox_dir: string;
  ostrel_endpoint: string;
  ostrel_token: string;
  ostrel_token_set: boolean;
  ostrel_token_file: string;
  ostrel_tenant_id: string;
  ostrel_user_id: string;
  ostrel_agent_id: string;
  ostrel_domain: string;
  ostrel_task_type: string;
  ostrel_recall_timeout: string;
  ostrel_write_timeout: string;
  ostrel_circuit_breaker_failures: number;
  ostrel_circuit_breaker_cooldown: string;
  retrieval_backend: string;
  embedding_provider: string;
  embedding_model: string;
  embedding_api_base: string;
  embedding_api_key: string;
  embedding_api_key_set: boolean;
  embedding_dimensions: number;
  vector_index: string;
  vector_index_path: string;
  vector_stale_batch: number;
  relationship_index: boolean;
  relationship_index_path: string;
  graph_max_hops: number;
  graph_max_entities: number;
  graph_max_evidence: number;
}

export interface ConfigView {
  needs_onboarding: boolean;
  config_path: string;
  model: ModelView;
  providers: ProvidersView;
  tools: ToolsView;
  appearance: AppearanceView;
  channels: ChannelsView;
  wechat: WeChatView;
  memory: MemoryView | null;
  desktop_stream: boolean;
}

export interface SkillView {
  id: string;
  name: string;
  description: string;
  source: string;
  path: string;
  enabled: boolean;
  builtin: boolean;
  last_error: string;
  resources_count: number;
}

export interface WeChatStatusView {
  enabled: boolean;
  auto_start: boolean;
  running: boolean;
  configured: boolean;
  bot_id: string;
  bound_user: string;
  state_dir: string;
  last_event: string;
  last_error: string;
  last_poll_at: string;
  last_inbound_at: string;
  last_send_at: string;
  last_inbound_from: string;
  last_inbound_text: string;
}

export interface WeChatQRCodeView {
  qrcode: string;
  qrcode_url: string;
  status: string;
}

export interface UpdateCheckResult {
  current_version: string;
  latest_version: string;
  available: boolean;
  download_url: string;
  platform: string;
  arch: string;
  asset_url: string;
  sha256: string;
  install_mode: string;
  notes: string;
  published_at: string;
  message: string;
}

export interface UpdateDownloadResult {
  file_name: string;
  path: string;
  version: string;
  sha256_verified: boolean;
  staged_path: string;
}

export interface UpdateInstallResult {
  started: boolean;
  message: string;
}

// ---------------------------------------------------------------------------------------------
// The bound methods the page calls: arguments and result of each.

export interface Methods {
  AppVersion: { args: []; result: string };
  StartupStatus: { args: []; result: StartupStatusView };
  NotifyUser: { args: [title: string, body: string]; result: void };
  ListSessions: { args: []; result: SessionSummary[] | null };
  LoadSession: { args: [sessionId: string]; result: HistoryMessage[] | null };
  DefaultWorkspace: { args: []; result: string };
  CreateSession: { args: [workspace: string]; result: SessionSummary };
  DeleteSession: { args: [sessionId: string]; result: void };
  SetSessionWorkspace: { args: [sessionId: string, workspace: string]; result: void };
  PickDirectory: { args: []; result: string };
  SendUserMessage: {
    args: [sessionId: string, text: string, clientMessageId: string];
    result: void;
  };
  SendUserMessageWithAttachments: {
    args: [
      sessionId: string,
      text: string,
      clientMessageId: string,
      attachments: LocalFileAttachment[],
    ];
    result: void;
  };
  CancelCurrentTurn: { args: [sessionId: string]; result: void };
  ConfirmPermission: {
    args: [requestId: string, approved: boolean, scope: PermissionScope];
    result: void;
  };
  RespondQuestion: { args: [requestId: string, response: QuestionResponseView]; result: void };
  RunSlashCommand: { args: [sessionId: string, text: string]; result: SlashResult };
  ListSlashCommands: { args: []; result: CommandMetaView[] | null };
  GetContextWindowStatus: { args: [sessionId: string]; result: ContextWindowStatusView };
  CompactSession: { args: [sessionId: string, focus: string]; result: CompactSessionResultView };
  TogglePlanMode: { args: [sessionId: string]; result: string };
  ListWorkspaceFiles: { args: [sessionId: string, relDir: string]; result: FileInfo[] | null };
  ReadWorkspaceFile: { args: [sessionId: string, relPath: string]; result: string };
  DeleteWorkspaceEntry: { args: [sessionId: string, relPath: string]; result: void };
  SelectLocalFileAttachment: { args: []; result: LocalFileAttachment[] | null };
  ListGitChanges: { args: [sessionId: string]; result: GitChange[] | null };
  GetGitFileDiff: { args: [sessionId: string, path: string]; result: GitFileDiff };
  RevertGitChange: { args: [sessionId: string, path: string]; result: void };
  GetConfig: { args: []; result: ConfigView };
  SaveConfig: { args: [view: ConfigView]; result: void };
  ValidateProvider: { args: [model: ModelView]; result: void };
  ValidateProviderModel: { args: [provider: ProviderView, modelId: string]; result: void };
  FetchProviderModels: { args: [provider: ProviderView]; result: ProviderModelView[] | null };
  ConnectMCPServer: { args: [serverId: string]; result: MCPView };
  RefreshMCPServer: { args: [serverId: string]; result: MCPView };
  DisconnectMCPServer: { args: [serverId: string]; result: MCPView };
  AddMCPServer: { args: [server: MCPServerView]; result: MCPView };
  UpdateMCPServer: { args: [server: MCPServerView]; result: MCPView };
  DeleteMCPServer: { args: [serverId: string]; result: MCPView };
  ImportMCPConfig: { args: [pathOrText: string]; result: MCPImportResult };
  ListSkills: { args: []; result: SkillView[] | null };
  SelectSkillDirectory: { args: []; result: string };
  ImportSkill: { args: [folder: string]; result: SkillView[] | null };
  SetSkillEnabled: { args: [skillId: string, enabled: boolean]; result: SkillView[] | null };
  DeleteSkill: { args: [skillId: string]; result: SkillView[] | null };
  GetWeChatStatus: { args: []; result: WeChatStatusView };
  BeginWeChatLogin: { args: []; result: WeChatQRCodeView };
  LogoutWeChat: { args: []; result: void };
  CheckForUpdate: { args: []; result: UpdateCheckResult };
  DownloadUpdate: { args: []; result: UpdateDownloadResult };
  InstallDownloadedUpdate: { args: []; result: UpdateInstallResult };
}

export type MethodName = keyof Methods;
export type Args<M extends MethodName> = Methods[M]["args"];
export type Result<M extends MethodName> = Methods[M]["result"];

export type PermissionScope = "once" | "session";

// ---------------------------------------------------------------------------------------------
// Events

export interface TeamContextPayload {
  team_id?: string;
  team_run_id?: string;
  agent_id?: string;
  agent_name?: string;
  agent_role?: string;
  phase?: string;
  task_id?: string;
}

export interface MessagePayload {
  session_id?: string;
  turn_id?: string;
  client_message_id?: string;
  role?: string;
  content?: string;
  usage?: Usage | null;
}

export interface AssistantDeltaPayload {
  session_id?: string;
  turn_id?: string;
  delta?: string;
}

export interface ToolCallPayload {
  session_id?: string;
  turn_id?: string;
  tool_call_id?: string;
  name?: string;
  args?: unknown;
  status?: string;
  permission_class?: string;
  permission_reason?: string;
  affected_paths?: string[] | null;
}

export interface ToolResultPayload {
  session_id?: string;
  turn_id?: string;
  tool_call_id?: string;
  status?: string;
  result?: string;
  diagnostic?: Diagnostic | null;
  permission_class?: string;
  affected_paths?: string[] | null;
  truncated?: boolean;
  duration_ms?: number;
  exit_code?: number;
}

export interface ErrorPayload {
  session_id?: string;
  turn_id?: string;
  client_message_id?: string;
  message?: string;
  code?: string;
  source?: string;
  severity?: string;
  detail?: string;
  recoverable?: boolean;
  context?: Record<string, unknown> | null;
  cause?: string;
  diagnostic?: Diagnostic | null;
}

export interface ModePayload {
  session_id?: string;
  turn_id?: string;
  mode?: string;
}

export interface PermissionPayload {
  request_id?: string;
  session_id?: string;
  turn_id?: string;
  tool_name?: string;
  args?: unknown;
  permission_class?: string;
  allow_session?: boolean;
  reason?: string;
  affected_paths?: string[] | null;
  summary?: string;
  team_context?: TeamContextPayload | null;
}

export interface QuestionOptionPayload {
  id?: string;
  label?: string;
  description?: string;
  recommended?: boolean;
}

export interface QuestionPayload {
  request_id?: string;
  session_id?: string;
  turn_id?: string;
  question?: string;
  options?: QuestionOptionPayload[] | null;
  allow_free_text?: boolean;
  team_context?: TeamContextPayload | null;
}

export interface SubagentPayload {
  parent_session_id?: string;
  parent_turn_id?: string;
  agent_id: string;
  agent_type?: string;
  mode?: string;
  status?: string;
  task?: string;
  current_phase?: string;
  last_event?: string;
  workspace?: string;
  worktree?: string;
  branch?: string;
  model?: string;
  color?: string;
  is_fork_child?: boolean;
  changed_files?: string[] | null;
  error?: string;
}

export interface TeamAgentPayload {
  agent_id: string;
  session_id?: string;
  name?: string;
  role?: string;
  status?: string;
  current_task_id?: string;
  current_phase?: string;
  last_event?: string;
  workspace?: string;
  worktree?: string;
  branch?: string;
  error?: string;
}

export interface TeamBoardItemPayload {
  id?: string;
  kind?: string;
  title?: string;
  summary?: string;
  status?: string;
  owner_agent_id?: string;
  phase?: string;
  uri?: string;
  needs_user_input?: boolean;
  related_files?: string[] | null;
}

export interface TeamBoardPayload {
  version: number;
  goal?: string;
  phase?: string;
  summary?: string;
  current_owner_agent_id?: string;
  tasks?: TeamBoardItemPayload[] | null;
  decisions?: TeamBoardItemPayload[] | null;
  blockers?: TeamBoardItemPayload[] | null;
  artifacts?: TeamBoardItemPayload[] | null;
  updated_by_agent_id?: string;
}

export interface TeamPayload {
  team_id?: string;
  team_run_id: string;
  definition_id?: string;
  parent_session_id?: string;
  parent_turn_id?: string;
  goal?: string;
  status?: string;
  phase?: string;
  review_cycle?: number;
  max_review_cycles?: number;
  current_agent_id?: string;
  agents?: TeamAgentPayload[] | null;
  board?: TeamBoardPayload | null;
  last_event?: string;
  error?: string;
}

export const SUBAGENT_EVENT_TYPES = [
  "subagent.created",
  "subagent.started",
  "subagent.activity",
  "subagent.completed",
  "subagent.failed",
  "subagent.canceled",
  "subagent.timeout",
] as const;

export const TEAM_EVENT_TYPES = [
  "team.created",
  "team.started",
  "team.phase.changed",
  "team.board.updated",
  "team.agent.started",
  "team.agent.activity",
  "team.agent.completed",
  "team.agent.failed",
  "team.agent.canceled",
  "team.message.sent",
  "team.completed",
  "team.failed",
  "team.canceled",
] as const;

export type SubagentEventType = (typeof SUBAGENT_EVENT_TYPES)[number];
export type TeamEventType = (typeof TEAM_EVENT_TYPES)[number];

interface EventBase<T extends string, P> {
  type: T;
  id?: string;
  parent_id?: string;
  timestamp?: string;
  payload: P;
}

// One "orvello:event" delivery, by type. `OtherEvent` covers types the page does not know;
// they reach the reducer, which leaves the state as it is.
export type KnownAgentEvent =
  | EventBase<"assistant.delta", AssistantDeltaPayload>
  | EventBase<"assistant.done", MessagePayload>
  | EventBase<"assistant.message", MessagePayload>
  | EventBase<"user.message", MessagePayload>
  | EventBase<"error", ErrorPayload>
  | EventBase<"tool.call", ToolCallPayload>
  | EventBase<"tool.result", ToolResultPayload>
  | EventBase<"mode.changed", ModePayload>
  | EventBase<"permission.request", PermissionPayload>
  | EventBase<"question.request", QuestionPayload>
  | EventBase<SubagentEventType, SubagentPayload>
  | EventBase<TeamEventType, TeamPayload>;

export type KnownEventType = KnownAgentEvent["type"];

export interface OtherEvent {
  type: "other";
  rawType: string;
  id?: string;
  parent_id?: string;
  timestamp?: string;
  payload: Record<string, unknown>;
}

export type AgentEvent = KnownAgentEvent | OtherEvent;

export interface SessionTitleEvent {
  session_id: string;
  title: string;
}

// The named events of the host, with the value each one carries.
export interface HostEvents {
  "orvello:event": AgentEvent;
  "orvello:session-title": SessionTitleEvent;
}
