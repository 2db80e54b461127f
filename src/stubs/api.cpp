// The type-stub records of the whole API: one class record per class (and the exception),
// one enumeration record per enumeration class and one method block per class.
#include "src/docs.hpp"
#include "src/stubs/records.hpp"

namespace vesk::stubs {
namespace {

using K = MethodKind;

// A Type holds annotation text and up to two modules to import. Builtins such as int carry none,
// so using them adds no import line.
constexpr Type kInt{"int"};
constexpr Type kFloat{"float"};
constexpr Type kBool{"bool"};
constexpr Type kStr{"str"};
constexpr Type kBytes{"bytes"};
constexpr Type kNone{"None"};
// Naming "typing" here makes any stub that uses typing.Any begin with import typing.
constexpr Type kAny{"typing.Any", "typing"};
constexpr Type kOptInt{"typing.Optional[int]", "typing"};
// Module classes are named bare because one stub file defines them all. Each name must match its
// ClassRecord or EnumRecord name, as kPool matches g_pool's.
constexpr Type kPool{"VeskConnectionPool"};
constexpr Type kRoom{"VeskRoom"};
constexpr Type kDatagramStream{"VeskDatagramStream"};
constexpr Type kRpcStream{"VeskRpcStream"};
constexpr Type kEncoder{"VeskEncoder"};
constexpr Type kDecoder{"VeskDecoder"};
constexpr Type kEncoderConfig{"VeskAudioEncoderConfig"};
constexpr Type kDecoderConfig{"VeskAudioDecoderConfig"};
constexpr Type kJitterStats{"VeskJitterStats"};
constexpr Type kPipeline{"VeskPipeline"};
constexpr Type kVadConfig{"VeskVadConfig"};
constexpr Type kSensitivity{"VeskVadSensitivity"};
constexpr Type kOptSensitivity{"typing.Optional[VeskVadSensitivity]", "typing"};
constexpr Type kApmConfig{"VeskApmConfig"};
constexpr Type kNsLevel{"VeskNoiseSuppressionLevel"};
constexpr Type kGcVersion{"VeskGainControllerVersion"};
constexpr Type kTokenGenerator{"VeskTokenGenerator"};
constexpr Type kCipher{"VeskCipher"};
constexpr Type kPeerStatus{"VeskCryptoPeerStatus"};

// One function per default value, because an Arg holds a function returning Python source:
// int_default<48000>() returns "48000", which is written as sample_rate: int = 48000.
template <long long N>
std::string int_default() {
    return std::to_string(N);
}
// The returned text is pasted after " = " as it stands, so it must be a valid Python expression.
std::string false_default() { return "False"; }
std::string true_default() { return "True"; }
std::string none_default() { return "None"; }
// Renders = ..., the stub form of a default whose value is not spelled out. It is used below for
// the enum-typed APM defaults.
std::string ellipsis_default() { return "..."; }
// Float literals written verbatim, for example attack_threshold: float = 0.9.
std::string threshold_09_default() { return "0.9"; }
std::string threshold_08_default() { return "0.8"; }

// An empty argument list: the method gets only self or cls, or no parameters at all when it is
// static, as in generate().
constexpr std::span<const Arg> kNoArgs{};

// Where each method block is declared.
constexpr const char* kHere = "src/stubs/api.cpp";

// --- the exception --------------------------------------------------------------------

constexpr Type kExceptionBases[] = {{"builtins.Exception", "builtins"}};
// The only class record here with a module set, so run() writes it through write_exception: class
// PyVeskError(builtins.Exception) with its empty docstring skipped, then VeskError = PyVeskError.
// Its name sorts before every Vesk name, so it comes first in the stub, and no method block points
// to it.
ClassRecord g_error{"vesk_voice", "PyVeskError", "", {}, {}, kExceptionBases};
Submit g_error_submit{g_error};

// --- VeskConnectionPool ---------------------------------------------------------------

ClassRecord g_pool{nullptr, "VeskConnectionPool", VESK_DOC_CONNECTION_POOL, {}, {}, {}};
// Class records without a module go through write_class and become @typing.final classes.
Submit g_pool_submit{g_pool};
// Parameters are written in this order, and a stub parameter without a default may not follow one
// with a default, so gateway and token must stay first. Each None default goes with an Optional
// annotation.
constexpr Arg kJoinRoomArgs[] = {
    {"gateway", kStr},
    {"token", kStr},
    {"room_name", {"typing.Optional[str]", "typing"}, none_default},
    {"user_data", {"typing.Optional[bytes]", "typing"}, none_default},
    {"position", {"typing.Optional[typing.Sequence[float]]", "typing"}, none_default},
    {"cipher", {"typing.Optional[VeskCipher]", "typing"}, none_default},
};
// Names are written verbatim, so the leading underscores appear in the stub signature.
constexpr Arg kAexitArgs[] = {{"_exc_type", kAny}, {"_exc_val", kAny}, {"_exc_tb", kAny}};
// The constructor entry's name and return type do not reach the output: write_method writes def
// __new__(cls) -> VeskConnectionPool. The async context methods have empty docs, so they get no
// docstring, and their Awaitable annotations pull in typing.
constexpr Method kPoolMethods[] = {
    {"__new__", K::Constructor, kNoArgs, kPool, VESK_DOC_CONNECTION_POOL_NEW},
    {"join_room", K::Instance, kJoinRoomArgs, kRoom, VESK_DOC_POOL_JOIN_ROOM},
    {"shutdown", K::Instance, kNoArgs, kNone, VESK_DOC_POOL_SHUTDOWN},
    {"__aenter__", K::Instance, kNoArgs, {"typing.Awaitable[VeskConnectionPool]", "typing"}, ""},
    {"__aexit__", K::Instance, kAexitArgs, {"typing.Awaitable[bool]", "typing"}, ""},
};
// run() attaches a block to a class when the block's class pointer equals the record's address, so
// the block must point to g_pool itself. kHere and __LINE__ record where the block is declared.
MethodBlock g_pool_block{&g_pool, {}, {}, kPoolMethods, kHere, __LINE__};
Submit g_pool_block_submit{g_pool_block};

// --- VeskRoom -------------------------------------------------------------------------

ClassRecord g_room{nullptr, "VeskRoom", VESK_DOC_ROOM, {}, {}, {}};
Submit g_room_submit{g_room};
constexpr Arg kSendDatagramArgs[] = {{"data", kBytes}};
constexpr Arg kSendRpcArgs[] = {{"rpc", kAny}};
// Unlike the __aexit__ arguments, these names have no underscores; both sets are typed typing.Any.
constexpr Arg kExitArgs[] = {{"exc_type", kAny}, {"exc_value", kAny}, {"traceback", kAny}};
// The joined annotation uses both builtins and typing, so both modules are listed and both imports
// are written.
constexpr Method kRoomMethods[] = {
    {"joined", K::Instance, kNoArgs,
     {"typing.Awaitable[typing.Tuple[builtins.int, typing.List[builtins.int]]]", "typing", "builtins"},
     VESK_DOC_ROOM_JOINED},
    {"send_datagram", K::Instance, kSendDatagramArgs, kNone, VESK_DOC_ROOM_SEND_DATAGRAM},
    {"send_rpc", K::Instance, kSendRpcArgs, kNone, VESK_DOC_ROOM_SEND_RPC},
    {"close", K::Instance, kNoArgs, kNone, VESK_DOC_ROOM_CLOSE},
    {"datagrams", K::Instance, kNoArgs, kDatagramStream, VESK_DOC_ROOM_DATAGRAMS},
    {"rpcs", K::Instance, kNoArgs, kRpcStream, VESK_DOC_ROOM_RPCS},
    {"__enter__", K::Instance, kNoArgs, kNone, ""},
    {"__exit__", K::Instance, kExitArgs, kNone, ""},
};
// These come from the block, not the record, so each is a read-only property, such as def
// own_peer_id(self) -> typing.Optional[int]:.
constexpr Property kRoomProperties[] = {
    {"id", kInt, VESK_DOC_ROOM_ID},
    {"name", kStr, VESK_DOC_ROOM_NAME},
    {"customer", {"typing.Optional[str]", "typing"}, VESK_DOC_ROOM_CUSTOMER},
    {"own_peer_id", kOptInt, VESK_DOC_ROOM_OWN_PEER_ID},
    {"media_ids", {"typing.Optional[builtins.list[int]]", "typing", "builtins"}, VESK_DOC_ROOM_MEDIA_IDS},
    {"stats", {"typing.Optional[VeskConnectionStats]", "typing"}, VESK_DOC_ROOM_STATS},
};
MethodBlock g_room_block{&g_room, {}, kRoomProperties, kRoomMethods, kHere, __LINE__};
Submit g_room_block_submit{g_room_block};

// --- VeskConnectionStats --------------------------------------------------------------

constexpr Property kStatsFields[] = {
    {"udp_tx_datagrams", kInt, VESK_DOC_CS_TX_DATAGRAMS},
    {"udp_tx_bytes", kInt, VESK_DOC_CS_TX_BYTES},
    {"udp_tx_loss", kFloat, VESK_DOC_CS_TX_LOSS},
    {"udp_rx_datagrams", kInt, VESK_DOC_CS_RX_DATAGRAMS},
    {"udp_rx_bytes", kInt, VESK_DOC_CS_RX_BYTES},
    {"udp_rx_loss", kFloat, VESK_DOC_CS_RX_LOSS},
    {"cwnd", kInt, VESK_DOC_CS_CWND},
    {"congestion_events", kInt, VESK_DOC_CS_CONGESTION_EVENTS},
    {"rtt", kFloat, VESK_DOC_CS_RTT},
};
// The fields are given only as getters with no setters, so every field becomes a read-only
// property.
ClassRecord g_stats{nullptr, "VeskConnectionStats", VESK_DOC_CONNECTION_STATS, kStatsFields, {}, {}};
Submit g_stats_submit{g_stats};
// A block with no members: the class renders the same as with no block at all.
MethodBlock g_stats_block{&g_stats, {}, {}, {}, kHere, __LINE__};
Submit g_stats_block_submit{g_stats_block};

// --- VeskDatagram ---------------------------------------------------------------------

constexpr Property kDatagramFields[] = {
    {"room_ref", kInt, VESK_DOC_DG_ROOM_REF},
    {"peer_id", kInt, VESK_DOC_DG_PEER_ID},
    {"media_id", kInt, VESK_DOC_DG_MEDIA_ID},
};
// Record getters are written before block members, so room_ref, peer_id and media_id come first,
// followed by the data property and __repr__.
ClassRecord g_datagram{nullptr, "VeskDatagram", VESK_DOC_DATAGRAM, kDatagramFields, {}, {}};
Submit g_datagram_submit{g_datagram};
constexpr Method kDatagramMethods[] = {{"__repr__", K::Instance, kNoArgs, kStr, ""}};
constexpr Property kDatagramProperties[] = {{"data", kBytes, VESK_DOC_DG_DATA}};
MethodBlock g_datagram_block{&g_datagram, {}, kDatagramProperties, kDatagramMethods, kHere, __LINE__};
Submit g_datagram_block_submit{g_datagram_block};

// --- VeskDatagramStream, VeskRpcStream ------------------------------------------------

ClassRecord g_datagram_stream{nullptr, "VeskDatagramStream", VESK_DOC_STREAM, {}, {}, {}};
Submit g_datagram_stream_submit{g_datagram_stream};
// The async iteration pair: __aiter__ is typed to return the stream class and __anext__ is typed
// typing.Any.
constexpr Method kDatagramStreamMethods[] = {
    {"__aiter__", K::Instance, kNoArgs, kDatagramStream, ""},
    {"__anext__", K::Instance, kNoArgs, kAny, ""},
};
MethodBlock g_datagram_stream_block{&g_datagram_stream, {}, {}, kDatagramStreamMethods, kHere, __LINE__};
Submit g_datagram_stream_block_submit{g_datagram_stream_block};

// Shares the doc text VESK_DOC_STREAM with VeskDatagramStream.
ClassRecord g_rpc_stream{nullptr, "VeskRpcStream", VESK_DOC_STREAM, {}, {}, {}};
Submit g_rpc_stream_submit{g_rpc_stream};
constexpr Method kRpcStreamMethods[] = {
    {"__aiter__", K::Instance, kNoArgs, kRpcStream, ""},
    {"__anext__", K::Instance, kNoArgs, kAny, ""},
};
MethodBlock g_rpc_stream_block{&g_rpc_stream, {}, {}, kRpcStreamMethods, kHere, __LINE__};
Submit g_rpc_stream_block_submit{g_rpc_stream_block};

// --- VeskEncoder ----------------------------------------------------------------------

ClassRecord g_encoder{nullptr, "VeskEncoder", VESK_DOC_ENCODER, {}, {}, {}};
Submit g_encoder_submit{g_encoder};
constexpr Arg kEncoderNewArgs[] = {{"config", kEncoderConfig}};
constexpr Arg kEncoderPushArgs[] = {{"samples", {"typing.Sequence[float]", "typing"}}};
constexpr Arg kEncoderPopArgs[] = {{"media_ids", {"typing.Sequence[int]", "typing"}}};
// pop returns an Optional tuple. Lowercase tuple needs no import, so only typing is listed.
constexpr Method kEncoderMethods[] = {
    {"__new__", K::Constructor, kEncoderNewArgs, kEncoder, VESK_DOC_ENCODER_NEW},
    {"push", K::Instance, kEncoderPushArgs, kNone, VESK_DOC_ENCODER_PUSH},
    {"pop", K::Instance, kEncoderPopArgs, {"typing.Optional[tuple[bytes, bool, bool]]", "typing"},
     VESK_DOC_ENCODER_POP},
};
constexpr Property kEncoderProperties[] = {
    {"pipeline", kPipeline, VESK_DOC_ENCODER_PIPELINE},
    {"sample_rate", kInt, VESK_DOC_ENCODER_SAMPLE_RATE},
    {"stereo", kBool, VESK_DOC_ENCODER_STEREO},
    {"is_silent", kBool, VESK_DOC_ENCODER_IS_SILENT},
    {"queued_blocks", kInt, VESK_DOC_ENCODER_QUEUED},
};
MethodBlock g_encoder_block{&g_encoder, {}, kEncoderProperties, kEncoderMethods, kHere, __LINE__};
Submit g_encoder_block_submit{g_encoder_block};

// --- VeskDecoder ----------------------------------------------------------------------

ClassRecord g_decoder{nullptr, "VeskDecoder", VESK_DOC_DECODER, {}, {}, {}};
Submit g_decoder_submit{g_decoder};
constexpr Arg kDecoderNewArgs[] = {{"config", kDecoderConfig}};
constexpr Arg kDecoderPushArgs[] = {{"datagram", {"typing.Sequence[int]", "typing"}}};
constexpr Arg kDecoderPopArgs[] = {{"num_samples", kInt}};
// pop's annotation uses builtins.list, hence the builtins module without typing. push takes the
// datagram as a sequence of ints.
constexpr Method kDecoderMethods[] = {
    {"__new__", K::Constructor, kDecoderNewArgs, kDecoder, VESK_DOC_DECODER_NEW},
    {"push", K::Instance, kDecoderPushArgs, kNone, VESK_DOC_DECODER_PUSH},
    {"pop", K::Instance, kDecoderPopArgs, {"tuple[builtins.list[float], bool]", "builtins"}, VESK_DOC_DECODER_POP},
};
// All decoder properties are read-only. jitter_stats is typed with VeskJitterStats, which its own
// record below defines.
constexpr Property kDecoderProperties[] = {
    {"pipeline", kPipeline, VESK_DOC_DECODER_PIPELINE},
    {"media_id", kInt, VESK_DOC_DECODER_MEDIA_ID},
    {"sample_rate", kInt, VESK_DOC_DECODER_SAMPLE_RATE},
    {"stereo", kBool, VESK_DOC_DECODER_STEREO},
    {"is_silent", kBool, VESK_DOC_DECODER_IS_SILENT},
    {"buffered_packets", kInt, VESK_DOC_DECODER_BUFFERED},
    {"jitter_stats", kJitterStats, VESK_DOC_DECODER_JITTER_STATS},
};
MethodBlock g_decoder_block{&g_decoder, {}, kDecoderProperties, kDecoderMethods, kHere, __LINE__};
Submit g_decoder_block_submit{g_decoder_block};

// --- VeskAudioEncoderConfig -----------------------------------------------------------

constexpr Property kEncoderConfigFields[] = {
    {"sample_rate", kInt, VESK_DOC_ENC_SAMPLE_RATE},
    {"stereo", kBool, VESK_DOC_ENC_STEREO},
    {"application_voip", kBool, VESK_DOC_ENC_APPLICATION_VOIP},
    {"bitrate_bps", kOptInt, VESK_DOC_ENC_BITRATE_BPS},
    {"packet_loss_perc", kInt, VESK_DOC_ENC_PACKET_LOSS_PERC},
};
// The same list is passed as both getters and setters, so each field also gets a setter stub, such
// as @sample_rate.setter def sample_rate(self, value: int) -> None: ....
ClassRecord g_encoder_config{
    nullptr, "VeskAudioEncoderConfig", VESK_DOC_ENCODER_CONFIG, kEncoderConfigFields, kEncoderConfigFields, {}};
Submit g_encoder_config_submit{g_encoder_config};
// Every parameter has a default, so the constructor can be called with no arguments: def
// __new__(cls, sample_rate: int = 48000, stereo: bool = False, application_voip: bool = True,
// bitrate_bps: typing.Optional[int] = None, packet_loss_perc: int = 15) -> VeskAudioEncoderConfig.
constexpr Arg kEncoderConfigNewArgs[] = {
    {"sample_rate", kInt, int_default<48000>},
    {"stereo", kBool, false_default},
    {"application_voip", kBool, true_default},
    {"bitrate_bps", kOptInt, none_default},
    {"packet_loss_perc", kInt, int_default<15>},
};
// Shared by both static factories, each written with @staticmethod and with sample_rate as its
// only parameter.
constexpr Arg kSampleRateArg[] = {{"sample_rate", kInt}};
constexpr Method kEncoderConfigMethods[] = {
    {"__new__", K::Constructor, kEncoderConfigNewArgs, kEncoderConfig, VESK_DOC_ENCODER_CONFIG_NEW},
    {"voice_mono", K::Static, kSampleRateArg, kEncoderConfig, VESK_DOC_VOICE_MONO},
    {"music_stereo", K::Static, kSampleRateArg, kEncoderConfig, VESK_DOC_MUSIC_STEREO},
};
MethodBlock g_encoder_config_block{&g_encoder_config, {}, {}, kEncoderConfigMethods, kHere, __LINE__};
Submit g_encoder_config_block_submit{g_encoder_config_block};

// --- VeskAudioDecoderConfig -----------------------------------------------------------

constexpr Property kDecoderConfigFields[] = {
    {"media_id", kInt, VESK_DOC_DEC_MEDIA_ID},
    {"sample_rate", kInt, VESK_DOC_DEC_SAMPLE_RATE},
    {"stereo", kBool, VESK_DOC_DEC_STEREO},
    {"base_jitter_packets", kInt, VESK_DOC_DEC_BASE_JITTER},
};
// Read-write fields, as for the encoder config.
ClassRecord g_decoder_config{
    nullptr, "VeskAudioDecoderConfig", VESK_DOC_DECODER_CONFIG, kDecoderConfigFields, kDecoderConfigFields, {}};
Submit g_decoder_config_submit{g_decoder_config};
// media_id has no default, so it must stay first among these parameters.
constexpr Arg kDecoderConfigNewArgs[] = {
    {"media_id", kInt},
    {"sample_rate", kInt, int_default<48000>},
    {"stereo", kBool, false_default},
    {"base_jitter_packets", kInt, int_default<2>},
};
constexpr Method kDecoderConfigMethods[] = {
    {"__new__", K::Constructor, kDecoderConfigNewArgs, kDecoderConfig, VESK_DOC_DECODER_CONFIG_NEW},
};
MethodBlock g_decoder_config_block{&g_decoder_config, {}, {}, kDecoderConfigMethods, kHere, __LINE__};
Submit g_decoder_config_block_submit{g_decoder_config_block};

// --- VeskJitterStats ------------------------------------------------------------------

constexpr Property kJitterStatsFields[] = {
    {"packets_total", kInt, VESK_DOC_JS_TOTAL},
    {"packets_buffered", kInt, VESK_DOC_JS_BUFFERED},
    {"packets_processed", kInt, VESK_DOC_JS_PROCESSED},
    {"packets_too_early", kInt, VESK_DOC_JS_TOO_EARLY},
    {"packets_too_late", kInt, VESK_DOC_JS_TOO_LATE},
    {"packets_dropped", kInt, VESK_DOC_JS_DROPPED},
    {"packets_invalid", kInt, VESK_DOC_JS_INVALID},
    {"packets_repeated", kInt, VESK_DOC_JS_REPEATED},
    {"packets_lost", kInt, VESK_DOC_JS_LOST},
};
// Getters only, so all nine counters are read-only properties.
ClassRecord g_jitter_stats{nullptr, "VeskJitterStats", VESK_DOC_JITTER_STATS, kJitterStatsFields, {}, {}};
Submit g_jitter_stats_submit{g_jitter_stats};
// An empty block, as for VeskConnectionStats.
MethodBlock g_jitter_stats_block{&g_jitter_stats, {}, {}, {}, kHere, __LINE__};
Submit g_jitter_stats_block_submit{g_jitter_stats_block};

// --- VeskPipeline ---------------------------------------------------------------------

ClassRecord g_pipeline{nullptr, "VeskPipeline", VESK_DOC_PIPELINE, {}, {}, {}};
Submit g_pipeline_submit{g_pipeline};
// Both insert methods take index first and are typed to return an int.
constexpr Arg kInsertVadArgs[] = {{"index", kInt}, {"config", kVadConfig}};
constexpr Arg kInsertApmArgs[] = {
    {"index", kInt}, {"playback_sample_rate", kInt}, {"playback_stereo", kBool}, {"config", kApmConfig}};
constexpr Arg kEffectIdArg[] = {{"effect_id", kInt}};
constexpr Arg kMoveArgs[] = {{"effect_id", kInt}, {"new_index", kInt}};
constexpr Arg kIndexArg[] = {{"index", kInt}};
// remove_effect, move_effect and get_effect_index take an effect_id, while get_effect_id takes an
// index.
constexpr Method kPipelineMethods[] = {
    {"insert_vad", K::Instance, kInsertVadArgs, kInt, VESK_DOC_PIPELINE_INSERT_VAD},
    {"insert_apm", K::Instance, kInsertApmArgs, kInt, VESK_DOC_PIPELINE_INSERT_APM},
    {"remove_effect", K::Instance, kEffectIdArg, kNone, VESK_DOC_PIPELINE_REMOVE},
    {"move_effect", K::Instance, kMoveArgs, kNone, VESK_DOC_PIPELINE_MOVE},
    {"get_effect_id", K::Instance, kIndexArg, kInt, VESK_DOC_PIPELINE_GET_ID},
    {"get_effect_index", K::Instance, kEffectIdArg, kInt, VESK_DOC_PIPELINE_GET_INDEX},
    {"dump", K::Instance, kNoArgs, kStr, VESK_DOC_PIPELINE_DUMP},
};
// effect_count has no setter and is read-only.
constexpr Property kPipelineProperties[] = {{"effect_count", kInt, VESK_DOC_PIPELINE_EFFECT_COUNT}};
MethodBlock g_pipeline_block{&g_pipeline, {}, kPipelineProperties, kPipelineMethods, kHere, __LINE__};
Submit g_pipeline_block_submit{g_pipeline_block};

// --- VeskVadConfig, VeskVadSensitivity, VeskApmConfig ---------------------------------

constexpr Property kVadConfigFields[] = {
    {"voice_activity", kOptSensitivity, VESK_DOC_VOICE_ACTIVITY},
    {"volume_gate", kOptSensitivity, VESK_DOC_VOLUME_GATE},
};
// Both fields are Optional sensitivities and, being listed as both getters and setters, are
// writable.
ClassRecord g_vad_config{nullptr, "VeskVadConfig", VESK_DOC_VAD_CONFIG, kVadConfigFields, kVadConfigFields, {}};
Submit g_vad_config_submit{g_vad_config};
// Both default to None, so VeskVadConfig() takes no arguments.
constexpr Arg kVadConfigNewArgs[] = {
    {"voice_activity", kOptSensitivity, none_default},
    {"volume_gate", kOptSensitivity, none_default},
};
// disabled is a static factory with no parameters.
constexpr Method kVadConfigMethods[] = {
    {"__new__", K::Constructor, kVadConfigNewArgs, kVadConfig, VESK_DOC_VAD_CONFIG_NEW},
    {"disabled", K::Static, kNoArgs, kVadConfig, VESK_DOC_VAD_DISABLED},
};
MethodBlock g_vad_config_block{&g_vad_config, {}, {}, kVadConfigMethods, kHere, __LINE__};
Submit g_vad_config_block_submit{g_vad_config_block};

constexpr Property kSensitivityFields[] = {
    {"attack_threshold", kFloat, VESK_DOC_ATTACK_THRESHOLD},
    {"release_threshold", kFloat, VESK_DOC_RELEASE_THRESHOLD},
};
ClassRecord g_sensitivity{
    nullptr, "VeskVadSensitivity", VESK_DOC_VAD_SENSITIVITY, kSensitivityFields, kSensitivityFields, {}};
Submit g_sensitivity_submit{g_sensitivity};
// Written as 0.9 and 0.8 through the threshold functions above.
constexpr Arg kSensitivityNewArgs[] = {
    {"attack_threshold", kFloat, threshold_09_default},
    {"release_threshold", kFloat, threshold_08_default},
};
constexpr Method kSensitivityMethods[] = {
    {"__new__", K::Constructor, kSensitivityNewArgs, kSensitivity, VESK_DOC_VAD_SENSITIVITY_NEW},
};
MethodBlock g_sensitivity_block{&g_sensitivity, {}, {}, kSensitivityMethods, kHere, __LINE__};
Submit g_sensitivity_block_submit{g_sensitivity_block};

// The last two fields are enumeration types, which write_enum writes after all classes.
constexpr Property kApmConfigFields[] = {
    {"echo_canceller", kBool, VESK_DOC_ECHO_CANCELLER},
    {"high_pass_filter", kBool, VESK_DOC_HIGH_PASS_FILTER},
    {"transient_suppressor", kBool, VESK_DOC_TRANSIENT_SUPPRESSOR},
    {"noise_suppression_level", kNsLevel, VESK_DOC_NS_LEVEL},
    {"gain_controller_version", kGcVersion, VESK_DOC_GC_VERSION},
};
ClassRecord g_apm_config{nullptr, "VeskApmConfig", VESK_DOC_APM_CONFIG, kApmConfigFields, kApmConfigFields, {}};
Submit g_apm_config_submit{g_apm_config};
// The enum-typed parameters default to ..., so the stub does not state which member is the
// default.
constexpr Arg kApmConfigNewArgs[] = {
    {"echo_canceller", kBool, false_default},
    {"high_pass_filter", kBool, false_default},
    {"transient_suppressor", kBool, false_default},
    {"noise_suppression_level", kNsLevel, ellipsis_default},
    {"gain_controller_version", kGcVersion, ellipsis_default},
};
// Used by the static with_noise_suppression, which takes one level and returns an APM config.
constexpr Arg kLevelArg[] = {{"level", kNsLevel}};
constexpr Method kApmConfigMethods[] = {
    {"__new__", K::Constructor, kApmConfigNewArgs, kApmConfig, VESK_DOC_APM_CONFIG_NEW},
    {"with_noise_suppression", K::Static, kLevelArg, kApmConfig, VESK_DOC_APM_WITH_NS},
};
MethodBlock g_apm_config_block{&g_apm_config, {}, {}, kApmConfigMethods, kHere, __LINE__};
Submit g_apm_config_block_submit{g_apm_config_block};

// --- enumerations ---------------------------------------------------------------------

constexpr EnumMember kNsMembers[] = {{"None", ""}, {"Low", ""}, {"Moderate", ""}, {"High", ""}, {"VeryHigh", ""}};
// kNsMembers includes None, a Python keyword, so write_enum writes that member only as a comment
// pointing to getattr(VeskNoiseSuppressionLevel, "None"), and the other four become ClassVar
// attributes. Member doc strings are not read. Enumeration records are sorted by name and written
// after every class.
EnumRecord g_ns_level{"VeskNoiseSuppressionLevel", VESK_DOC_NOISE_SUPPRESSION_LEVEL, kNsMembers};
Submit g_ns_level_submit{g_ns_level};
// None is again written only as a comment, while V1 and V2 become class variables.
constexpr EnumMember kGcMembers[] = {{"None", ""}, {"V1", ""}, {"V2", ""}};
EnumRecord g_gc_version{"VeskGainControllerVersion", VESK_DOC_GAIN_CONTROLLER_VERSION, kGcMembers};
Submit g_gc_version_submit{g_gc_version};
// None of these names is a keyword, so all four are written as attributes.
constexpr EnumMember kPeerStatusMembers[] = {
    {"PasswordMismatch", ""}, {"Unknown", ""}, {"Unencrypted", ""}, {"Encrypted", ""}};
EnumRecord g_peer_status{"VeskCryptoPeerStatus", VESK_DOC_CRYPTO_PEER_STATUS, kPeerStatusMembers};
Submit g_peer_status_submit{g_peer_status};

// --- VeskTokenGenerator ---------------------------------------------------------------

ClassRecord g_token_generator{nullptr, "VeskTokenGenerator", VESK_DOC_TOKEN_GENERATOR, {}, {}, {}};
Submit g_token_generator_submit{g_token_generator};
constexpr Arg kAccessKeyArg[] = {{"access_key", kStr}};
constexpr Arg kPayloadArg[] = {{"payload", kStr}};
// generate takes no arguments and from_access_key takes one string; both are static and typed to
// return VeskTokenGenerator. sign is an instance method.
constexpr Method kTokenGeneratorMethods[] = {
    {"generate", K::Static, kNoArgs, kTokenGenerator, VESK_DOC_TOKEN_GENERATE},
    {"from_access_key", K::Static, kAccessKeyArg, kTokenGenerator, VESK_DOC_TOKEN_FROM_ACCESS_KEY},
    {"sign", K::Instance, kPayloadArg, kStr, VESK_DOC_TOKEN_SIGN},
};
// No setters exist for this class, so all three are read-only.
constexpr Property kTokenGeneratorProperties[] = {
    {"access_key", kStr, VESK_DOC_TOKEN_ACCESS_KEY},
    {"key_id", kStr, VESK_DOC_TOKEN_KEY_ID},
    {"public_key", kStr, VESK_DOC_TOKEN_PUBLIC_KEY},
};
MethodBlock g_token_generator_block{
    &g_token_generator, {}, kTokenGeneratorProperties, kTokenGeneratorMethods, kHere, __LINE__};
Submit g_token_generator_block_submit{g_token_generator_block};

// --- VeskCipher -----------------------------------------------------------------------

ClassRecord g_cipher{nullptr, "VeskCipher", VESK_DOC_CIPHER, {}, {}, {}};
Submit g_cipher_submit{g_cipher};
// The password annotation admits any object. The constructor defaults it to None, while
// set_password requires it explicitly.
constexpr Type kOptPassword{"typing.Optional[typing.Any]", "typing"};
constexpr Arg kCipherNewArgs[] = {{"password", kOptPassword, none_default}};
constexpr Arg kSetPasswordArgs[] = {{"password", kOptPassword}};
constexpr Arg kPeerIdArg[] = {{"peer_id", kInt}};
// peer_status is typed to return the VeskCryptoPeerStatus enumeration through kPeerStatus.
constexpr Method kCipherMethods[] = {
    {"__new__", K::Constructor, kCipherNewArgs, kCipher, VESK_DOC_CIPHER_NEW},
    {"set_password", K::Instance, kSetPasswordArgs, kNone, VESK_DOC_CIPHER_SET_PASSWORD},
    {"peer_status", K::Instance, kPeerIdArg, kPeerStatus, VESK_DOC_CIPHER_PEER_STATUS},
};
MethodBlock g_cipher_block{&g_cipher, {}, {}, kCipherMethods, kHere, __LINE__};
Submit g_cipher_block_submit{g_cipher_block};

}  // namespace
}  // namespace vesk::stubs
