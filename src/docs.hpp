// Docstrings of the module's classes and members, shared by the type objects and the
// type-stub records. Text signatures are added in front where the type objects need them.
#pragma once

// Effect configurations.
#define VESK_DOC_VAD_SENSITIVITY "Voice activity threshold configuration."
// Every macro here must expand to nothing but string literals: encoder.cpp places a text signature
// such as push($self, samples) with its separator right before VESK_DOC_ENCODER_PUSH, and the two
// become one docstring only through adjacent-literal concatenation at compile time.
#define VESK_DOC_VAD_SENSITIVITY_NEW "Create a new voice activity sensitivity."
// Attack and release are two separate thresholds on one sensitivity object; the default pair
// 0.9/0.8 quoted in VESK_DOC_VAD_CONFIG_NEW is the only place numbers for them appear.
#define VESK_DOC_ATTACK_THRESHOLD "Threshold for triggering voice activity detection"
#define VESK_DOC_RELEASE_THRESHOLD "Threshold for releasing voice activity detection"
#define VESK_DOC_VAD_CONFIG "Configuration for Voice Activity Detection effect."
// Pieces of a continued macro join with no space added, so a space that ends one piece, as after
// default: here, is the only separator between the words; dropping it fuses them in the Python
// docstring.
#define VESK_DOC_VAD_CONFIG_NEW                                                                        \
    "Create a new VAD configuration.\n\nArgs:\n    voice_activity: Voice activity sensitivity (default: " \
    "enabled with 0.9/0.8 thresholds)\n    volume_gate: Volume gate sensitivity (default: disabled)"
// Turns off both sensitivities at once, whereas VESK_DOC_VOICE_ACTIVITY and VESK_DOC_VOLUME_GATE
// describe None as turning off each one on its own.
#define VESK_DOC_VAD_DISABLED "Create a configuration that disables VAD entirely."
// Both field texts say None disables the check, while the constructor defaults differ: voice
// activity starts enabled, volume gate starts disabled.
#define VESK_DOC_VOICE_ACTIVITY "Voice activity sensitivity (None to disable)"
#define VESK_DOC_VOLUME_GATE "Volume gate sensitivity (None to disable)"
#define VESK_DOC_APM_CONFIG "Configuration for Audio Processing Module effect."
#define VESK_DOC_APM_CONFIG_NEW "Create a new APM configuration."
// Unlike the switch texts below, which each say what one flag turns on, this preset is described
// as a whole configuration with noise suppression enabled.
#define VESK_DOC_APM_WITH_NS "Create a configuration with noise suppression enabled."
#define VESK_DOC_ECHO_CANCELLER "Enable echo cancellation"
#define VESK_DOC_HIGH_PASS_FILTER "Enable high-pass filter"
#define VESK_DOC_TRANSIENT_SUPPRESSOR "Enable transient suppression"
// Noise suppression and gain control each have two texts, one short and one ending in for APM; a
// change of wording should be made to both texts of a pair.
#define VESK_DOC_NS_LEVEL "Noise suppression level"
#define VESK_DOC_GC_VERSION "Gain controller version"
#define VESK_DOC_NOISE_SUPPRESSION_LEVEL "Noise suppression level for APM."
#define VESK_DOC_GAIN_CONTROLLER_VERSION "Gain controller version for APM."

// Encoder and decoder configurations, jitter statistics.
#define VESK_DOC_ENCODER_CONFIG "Configuration for creating an VESK audio encoder."
// The bitrate default stated here depends on stereo: encoder.cpp falls back to
// EncoderConfig::default_bitrate(c.stereo) when bitrate_bps is None, so an unset stereo config is
// described as 128000 bps and a mono one as 32000.
#define VESK_DOC_ENCODER_CONFIG_NEW                                                                      \
    "Create a new encoder configuration.\n\nArgs:\n    sample_rate: Input sample rate in Hz (default: "    \
    "48000)\n    stereo: Whether input is stereo (default: False)\n    application_voip: Optimize for voice " \
    "(default: True)\n    bitrate_bps: Target bitrate in bps (default: 32000 for mono, 128000 for stereo)\n" \
    "    packet_loss_perc: Expected packet loss % (default: 15)"
// The two presets differ in channel count and in the voice-or-music choice that
// VESK_DOC_ENC_APPLICATION_VOIP describes as a single boolean.
#define VESK_DOC_VOICE_MONO "Create configuration optimized for mono voice."
#define VESK_DOC_MUSIC_STEREO "Create configuration optimized for stereo music/audio."
// Per this text, input at the configured rate is resampled internally, so callers push samples at
// the rate they set here rather than converting them first.
#define VESK_DOC_ENC_SAMPLE_RATE "Input sample rate in Hz (will be resampled internally)"
#define VESK_DOC_ENC_STEREO "Whether input audio is stereo"
#define VESK_DOC_ENC_APPLICATION_VOIP "Whether to optimize for voice (VoIP) or music/audio"
#define VESK_DOC_ENC_BITRATE_BPS "Target bitrate in bits per second"
// Described as an expected figure used for FEC tuning, not a measured one; VESK_DOC_CS_TX_LOSS is
// the measured loss on a room.
#define VESK_DOC_ENC_PACKET_LOSS_PERC "Expected packet loss percentage (for FEC tuning)"
#define VESK_DOC_DECODER_CONFIG "Configuration for creating an VESK audio decoder."
// The default jitter of 2 packets equals 40 ms because each packet is 20 ms per
// VESK_DOC_DEC_BASE_JITTER: 2 × 20 = 40, and 3 packets would give 60 ms.
#define VESK_DOC_DECODER_CONFIG_NEW                                                                      \
    "Create a new decoder configuration.\n\nArgs:\n    media_id: Media ID this decoder handles\n"          \
    "    sample_rate: Output sample rate in Hz (default: 48000)\n    stereo: Whether to output stereo "    \
    "(default: False)\n    base_jitter_packets: Packets for jitter buffer (default: 2 = 40ms)"
// The media ID ties a decoder to one stream; the same IDs are what VESK_DOC_ENCODER_POP puts in
// packet headers and what VESK_DOC_DG_MEDIA_ID reports on received datagrams.
#define VESK_DOC_DEC_MEDIA_ID "Media ID this decoder is associated with"
#define VESK_DOC_DEC_SAMPLE_RATE "Output sample rate in Hz"
#define VESK_DOC_DEC_STEREO "Whether output should be stereo"
#define VESK_DOC_DEC_BASE_JITTER "Number of packets for base jitter calculation (each packet is 20ms)"
// The counters below run from total seen through the kinds of drop; buffered is a current level,
// while the others are running counts.
#define VESK_DOC_JITTER_STATS "Jitter buffer statistics."
#define VESK_DOC_JS_TOTAL "Total packets seen"
#define VESK_DOC_JS_BUFFERED "Packets currently buffered"
#define VESK_DOC_JS_PROCESSED "Packets successfully processed"
#define VESK_DOC_JS_TOO_EARLY "Packets dropped (arrived too early)"
#define VESK_DOC_JS_TOO_LATE "Packets dropped (arrived too late)"
// Dropped differs from too early and too late: it counts packets discarded when the buffer is
// reset, not ones turned away on arrival.
#define VESK_DOC_JS_DROPPED "Packets dropped due to buffer reset"
#define VESK_DOC_JS_INVALID "Invalid packets"
// Repeated counts duplicates and lost counts gaps in the sequence, so a packet that arrives twice
// adds to repeated, and one that never arrives adds to lost.
#define VESK_DOC_JS_REPEATED "Duplicate packets"
#define VESK_DOC_JS_LOST "Lost packets (gaps in sequence)"

// Encoder, decoder and pipeline.
#define VESK_DOC_ENCODER                                                                                   \
    "VESK audio encoder for encoding audio samples into Opus packets.\n\nThe encoder handles resampling, " \
    "audio processing pipeline, and Opus encoding.\n\nExample:\n    ```python\n"                          \
    "    from vesk_voice import VeskEncoder, VeskAudioEncoderConfig\n\n"                                  \
    "    config = VeskAudioEncoderConfig(sample_rate=48000, stereo=False)\n"                              \
    "    encoder = VeskEncoder(config)\n\n"                                                               \
    "    # Push audio samples (f32 array in range [-1, 1])\n    encoder.push(samples)\n\n"                \
    "    # Pop encoded packets\n    while True:\n        packet = encoder.pop(media_ids=[1])\n"          \
    "        if packet is None:\n            break\n        # Send packet over network\n    ```"
// The class example drains pop until it gives None; encoder.cpp's pop returns None exactly when
// the audio layer has no packet ready.
#define VESK_DOC_ENCODER_NEW "Create a new encoder with the given configuration."
// Samples are read as a sequence of floats; for stereo, interleaving means 3 frames are passed as
// 6 values: L, R, L, R, L, R.
#define VESK_DOC_ENCODER_PUSH                                                                            \
    "Push raw audio samples into the encoder.\n\nArgs:\n    samples: List or array of f32 samples in "   \
    "range [-1, 1].\n             For stereo, samples should be interleaved (L, R, L, R, ...)."
// The three-part tuple matches encoder.cpp's pop, which builds it with the format (OOO) as bytes,
// silence_changed, is_silent; changing the order in one place needs the same change in the other.
#define VESK_DOC_ENCODER_POP                                                                             \
    "Pop an encoded packet from the encoder.\n\nArgs:\n    media_ids: List of media IDs to include in "  \
    "the packet header.\n               These are used for routing the packet to rooms.\n\nReturns:\n"   \
    "    A tuple of (packet_bytes, silence_changed, is_silent) or None if no data available.\n"          \
    "    - packet_bytes: The encoded Opus packet as bytes\n"                                              \
    "    - silence_changed: True if the silence state changed with this packet\n"                        \
    "    - is_silent: Current silence state"
// Each read of this attribute builds a fresh wrapper through new_pipeline over the encoder's own
// pipeline.
#define VESK_DOC_ENCODER_PIPELINE                                                                        \
    "Get a reference to the audio processing pipeline.\n\nUse this to add VAD, APM, or custom effects "  \
    "to the encoder."
// These texts back read-only attributes in encoder.cpp's getset table, which defines no setters.
#define VESK_DOC_ENCODER_SAMPLE_RATE "Get the configured sample rate."
#define VESK_DOC_ENCODER_STEREO "Get whether the encoder is configured for stereo."
#define VESK_DOC_ENCODER_IS_SILENT "Returns whether the encoder is currently in a silent state."
// Counts audio blocks waiting in the encoder, not packets; VESK_DOC_DECODER_BUFFERED counts
// packets on the decoder side.
#define VESK_DOC_ENCODER_QUEUED "Get the number of audio blocks currently queued."
// The example's 960 follows from rate times frame length: 48000 × 0.020 = 960; at 16000 Hz the
// same 20 ms would be 320 samples, and for stereo the count doubles.
#define VESK_DOC_DECODER                                                                                   \
    "VESK audio decoder for decoding Opus packets into audio samples.\n\nThe decoder handles jitter "      \
    "buffering, Opus decoding, audio processing pipeline,\nand resampling to the desired output format."   \
    "\n\nExample:\n    ```python\n    from vesk_voice import VeskDecoder, VeskAudioDecoderConfig\n\n"      \
    "    config = VeskAudioDecoderConfig(media_id=1, sample_rate=48000)\n"                                \
    "    decoder = VeskDecoder(config)\n\n    # Push incoming packets\n    decoder.push(packet_bytes)\n\n" \
    "    # Pop decoded samples (call regularly, e.g., every 20ms)\n"                                      \
    "    samples, is_silent = decoder.pop(960)  # 960 samples = 20ms at 48kHz\n    ```"
#define VESK_DOC_DECODER_NEW "Create a new decoder with the given configuration."
// Takes raw datagram bytes, such as the data of a received datagram object, as the
// VESK_DOC_ROOM_DATAGRAMS example passes them.
#define VESK_DOC_DECODER_PUSH \
    "Push an incoming datagram into the decoder.\n\nArgs:\n    datagram: Raw packet bytes received from the network"
// For stereo the count is frames times two: 20 ms at 48 kHz is 960 frames, so num_samples is 1920
// and the returned list holds 1920 interleaved values.
#define VESK_DOC_DECODER_POP                                                                             \
    "Pop decoded audio samples from the decoder.\n\nArgs:\n    num_samples: Number of samples to "       \
    "decode. For stereo, this is the\n                 total number of samples (frames * 2).\n\n"        \
    "Returns:\n    A tuple of (samples, is_silent) where:\n    - samples: List of f32 samples in range " \
    "[-1, 1]\n    - is_silent: Whether the output is silence"
// Effects here act on decoded output, whereas the encoder's pipeline acts on input before
// encoding.
#define VESK_DOC_DECODER_PIPELINE                                                                        \
    "Get a reference to the audio processing pipeline.\n\nUse this to add VAD, APM, or custom effects "  \
    "to the decoder output."
#define VESK_DOC_DECODER_MEDIA_ID "Get the media ID this decoder handles."
#define VESK_DOC_DECODER_SAMPLE_RATE "Get the configured output sample rate."
#define VESK_DOC_DECODER_STEREO "Get whether the decoder outputs stereo."
#define VESK_DOC_DECODER_IS_SILENT "Returns whether the decoder is currently outputting silence."
// Describes the same figure as VESK_DOC_JS_BUFFERED, but read directly from the decoder instead of
// from a statistics object.
#define VESK_DOC_DECODER_BUFFERED "Get the number of packets currently buffered."
#define VESK_DOC_DECODER_JITTER_STATS "Get jitter buffer statistics."
// The example inserts at index 0, the front of the chain; effects are placed by index and
// addressed by effect ID afterward.
#define VESK_DOC_PIPELINE                                                                               \
    "VESK audio processing pipeline.\n\nThe pipeline manages a chain of audio effects that process "    \
    "audio samples.\nEffects can include VAD (voice activity detection), APM (audio processing "        \
    "module),\nand custom effects.\n\nExample:\n    ```python\n"                                         \
    "    from vesk_voice import VeskAudioEncoderConfig, VeskEncoder, VeskVadConfig\n\n"                  \
    "    encoder = VeskEncoder(VeskAudioEncoderConfig())\n    pipeline = encoder.pipeline\n"            \
    "    vad_id = pipeline.insert_vad(0, VeskVadConfig())\n    print(pipeline.effect_count)\n    ```"
// Insertion returns an ID because later inserts, moves and removals shift indices, while remove
// and move still take the ID.
#define VESK_DOC_PIPELINE_INSERT_VAD                                                                      \
    "Insert a VAD effect at the specified index.\n\nArgs:\n    index: Position to insert the effect\n"    \
    "    config: VAD configuration\n\nReturns:\n    The effect ID for the inserted effect"
// The playback rate and stereo flag describe the audio used for echo cancellation, given
// separately from the encoder's own input format.
#define VESK_DOC_PIPELINE_INSERT_APM                                                                      \
    "Insert an APM effect at the specified index.\n\nArgs:\n    index: Position to insert the effect\n"   \
    "    playback_sample_rate: Sample rate of playback audio for echo cancellation\n"                     \
    "    playback_stereo: Whether playback audio is stereo\n    config: APM configuration\n\nReturns:\n" \
    "    The effect ID for the inserted effect"
#define VESK_DOC_PIPELINE_REMOVE \
    "Remove an effect from the pipeline.\n\nArgs:\n    effect_id: The ID of the effect to remove"
#define VESK_DOC_PIPELINE_MOVE                                                                           \
    "Move an effect to a new position in the pipeline.\n\nArgs:\n    effect_id: The ID of the effect to " \
    "move\n    new_index: The new position for the effect"
// get_id and get_index convert between the two kinds of address: with effects A and B at indices 0
// and 1, moving B to 0 makes get_index(B) give 0 while B's ID stays the same.
#define VESK_DOC_PIPELINE_GET_ID                                                                        \
    "Get the effect ID at a given index.\n\nArgs:\n    index: The index of the effect\n\nReturns:\n"  \
    "    The effect ID at the given index"
#define VESK_DOC_PIPELINE_GET_INDEX                                                                      \
    "Get the index of an effect by its ID.\n\nArgs:\n    effect_id: The ID of the effect\n\nReturns:\n" \
    "    The index of the effect in the pipeline"
// Returns the whole chain as one JSON string rather than as Python objects.
#define VESK_DOC_PIPELINE_DUMP                                                                           \
    "Dump the pipeline configuration as a JSON string.\n\nReturns:\n    JSON string describing all "   \
    "effects in the pipeline"
#define VESK_DOC_PIPELINE_EFFECT_COUNT "Get the number of effects in the pipeline."

// Network, encryption and token classes.
#define VESK_DOC_CONNECTION_POOL                                                                          \
    "VESK connection pool for managing room connections.\n\nThe pool runs its rooms on a thread of its own. "   \
    "It supports the asynchronous\ncontext manager protocol, which shuts the pool down on leaving the block.\n" \
    "\nExample:\n    ```python\n    async with VeskConnectionPool() as pool:\n"                               \
    "        room = pool.join_room(gateway, token)\n        own_peer_id, media_ids = await room.joined()\n"   \
    "    ```"
// Both iterators signal the end by yielding None, so each loop must test for None and break; every
// room example here does so.
#define VESK_DOC_ROOM                                                                                     \
    "VESK room for voice chat communication.\n\nA room receives its events through two separate streams: " \
    "voice datagrams\nand RPC messages. Each iterator ends by giving None once the room is gone.\n\n"      \
    "Example:\n    ```python\n    async for datagram in room.datagrams():\n        if datagram is None:\n" \
    "            break\n        decoder.push(datagram.data)\n\n    async for rpc in room.rpcs():\n"        \
    "        if rpc is None:\n            break\n        handle(rpc)\n    ```"
// TX fields describe outgoing datagrams and RX fields incoming ones; each direction has a datagram
// count, a byte total and a loss percentage.
#define VESK_DOC_CONNECTION_STATS "Statistics for the underlying connection of a room."
#define VESK_DOC_CS_TX_DATAGRAMS "The amount of outgoing UDP datagrams observed"
#define VESK_DOC_CS_TX_BYTES "The total amount of bytes which have been transferred inside outgoing UDP datagrams"
#define VESK_DOC_CS_TX_LOSS "The packet loss percentage of outgoing UDP datagrams"
#define VESK_DOC_CS_RX_DATAGRAMS "The amount of incoming UDP datagrams observed"
#define VESK_DOC_CS_RX_BYTES "The total amount of bytes which have been transferred inside incoming UDP datagrams"
#define VESK_DOC_CS_RX_LOSS "The packet loss percentage of incoming UDP datagrams"
#define VESK_DOC_CS_CWND "Current congestion window of the connection"
#define VESK_DOC_CS_CONGESTION_EVENTS "Congestion events on the connection"
// RTT is the only field given a unit, milliseconds; the congestion window and events carry none in
// their texts.
#define VESK_DOC_CS_RTT "Current best estimate of the connection latency (round-trip-time) in milliseconds"
#define VESK_DOC_DATAGRAM "A voice datagram received from a peer."
#define VESK_DOC_DG_ROOM_REF "The room reference ID"
#define VESK_DOC_DG_PEER_ID "The peer ID of the sender"
#define VESK_DOC_DG_MEDIA_ID "The media stream ID"
// Unlike the three ID fields above, data is described as a getter returning bytes, the form
// VESK_DOC_DECODER_PUSH takes.
#define VESK_DOC_DG_DATA "Get the raw datagram data as bytes."
#define VESK_DOC_STREAM "Async iterator for datagrams only."
// A cipher is tied to at most one room at a time; passing the same one to a second join_room is
// described as raising an error.
#define VESK_DOC_CIPHER                                                                                  \
    "End-to-end encryption cipher for VESK rooms.\n\nProvides password-based encryption for all room "  \
    "communication including\nvoice datagrams, messages, and user metadata. All peers must use the "     \
    "same\npassword to communicate securely.\n\nA cipher instance can only be bound to one room at a "  \
    "time. Attempting to\nuse the same cipher with multiple rooms will raise an error."
// The four states run from a known mismatch to matching passwords; only Encrypted is described as
// secure, and Unknown is the state of a peer that just joined.
#define VESK_DOC_CRYPTO_PEER_STATUS                                                                       \
    "Encryption status of a peer in an encrypted room.\n\nUse this to determine whether communication " \
    "with a specific peer is secure.\n\nValues:\n    PasswordMismatch: Peer is using a different "       \
    "password (cannot decrypt their data)\n    Unknown: Encryption status not yet determined (peer just " \
    "joined)\n    Unencrypted: Peer is not using encryption\n    Encrypted: Peer is using the same "      \
    "password (secure communication)"
// A generator holds an access key and signs payloads into JWTs; the key comes either from
// from_access_key or from generate.
#define VESK_DOC_TOKEN_GENERATOR                                                                          \
    "VESK token generator for creating authentication tokens.\n\nCreates signed JWT tokens for room "     \
    "authentication. A generator is created from an\nexisting access key or generates a new one.\n\n"    \
    "Security note: access keys are sensitive credentials. Never embed them in client\ncode; generate " \
    "tokens on a secure server only.\n\nExample:\n    ```python\n"                                        \
    "    from vesk_voice import VeskTokenGenerator\n\n"                                                   \
    "    generator = VeskTokenGenerator.from_access_key(access_key)  # or VeskTokenGenerator.generate()\n" \
    "    token = generator.sign('{\"uid\": \"user\", \"rid\": \"room\"}')\n    ```"
#define VESK_DOC_TOKEN_GENERATE                                                                           \
    "Create a new token generator with a freshly generated access key.\n\nReturns:\n    A new token "    \
    "generator instance with a randomly generated access key\n\nRaises:\n    VeskError: If key "          \
    "generation fails"
// The access key must be a 44-character Base64 string; any other text is described as raising
// VeskError.
#define VESK_DOC_TOKEN_FROM_ACCESS_KEY                                                                    \
    "Create a new token generator from an existing access key.\n\nArgs:\n    access_key: A 44-character " \
    "Base64 string containing the access key\n\nReturns:\n    A new token generator instance\n\nRaises:\n" \
    "    VeskError: If the access key is invalid or malformed"
// The payload is JSON text, as in the class example with uid and rid fields, and the result is the
// full signed token string.
#define VESK_DOC_TOKEN_SIGN                                                                              \
    "Sign a token payload and return the complete JWT.\n\nArgs:\n    payload: The JSON payload to sign\n" \
    "\nReturns:\n    A complete JWT string for room authentication"
#define VESK_DOC_TOKEN_ACCESS_KEY \
    "Get the access key string.\n\nThe access key is a 44-character Base64 string that should be kept secret."
#define VESK_DOC_TOKEN_KEY_ID                                                                          \
    "Get the key ID.\n\nThe key ID is embedded in generated tokens to identify which public key\n"   \
    "verifies them."
// The key ID and public key serve the verifying side: the ID travels inside each token so the
// verifier can pick the matching public key.
#define VESK_DOC_TOKEN_PUBLIC_KEY                                                                     \
    "Get the public key as a Base64-encoded string.\n\nThe public key must be given to the service " \
    "that verifies the tokens."
#define VESK_DOC_CONNECTION_POOL_NEW "Create a new connection pool."
// Only gateway and token are required; the other four are optional, and position must be exactly
// three numbers.
#define VESK_DOC_POOL_JOIN_ROOM                                                                            \
    "Join a room.\n\nArgs:\n    gateway: The gateway URL\n    token: The JWT room token\n"                \
    "    room_name: Optional room name (default: the room named by the token)\n"                          \
    "    user_data: Optional initial user data bytes\n    position: Optional position as three numbers\n" \
    "    cipher: Optional cipher for end-to-end encryption\n\nReturns:\n    The room object"
#define VESK_DOC_POOL_SHUTDOWN "Shut down the connection pool and all rooms."
// join_room returns before the connection is up; awaiting joined gives (own_peer_id, media_ids) or
// raises VeskError on failure.
#define VESK_DOC_ROOM_JOINED                                                                             \
    "Wait until the room connection is established.\n\nAwait this after join_room().\n\nReturns:\n"     \
    "    A tuple of (own_peer_id, media_ids)\n\nRaises:\n    VeskError: If the connection fails"
// VeskEncoder.pop returns a tuple; only its first element, packet_bytes, is what data expects.
#define VESK_DOC_ROOM_SEND_DATAGRAM                                                                      \
    "Send a voice datagram.\n\nArgs:\n    data: An encoded audio packet as VeskEncoder.pop() returns it"
#define VESK_DOC_ROOM_SEND_RPC "Send an RPC message.\n\nArgs:\n    rpc: The message as a Python object"
#define VESK_DOC_ROOM_CLOSE "Close the room connection."
#define VESK_DOC_ROOM_DATAGRAMS                                                                          \
    "Get an asynchronous iterator over the room's datagrams.\n\nExample:\n    ```python\n"                 \
    "    async for datagram in room.datagrams():\n        if datagram is None:\n            break\n"       \
    "        decoder.push(datagram.data)\n    ```"
#define VESK_DOC_ROOM_RPCS                                                                               \
    "Get an asynchronous iterator over the room's RPC messages.\n\nExample:\n    ```python\n"             \
    "    async for rpc in room.rpcs():\n        if rpc is None:\n            break\n        handle(rpc)\n" \
    "    ```"
#define VESK_DOC_ROOM_ID "Get the room's unique reference ID."
#define VESK_DOC_ROOM_NAME "Get the room name."
// Customer, own peer ID and media IDs are described as available only once joined, so read them
// after joined() completes.
#define VESK_DOC_ROOM_CUSTOMER "Get the current room customer if joined."
#define VESK_DOC_ROOM_OWN_PEER_ID "Get the current peer ID for this client if joined."
#define VESK_DOC_ROOM_MEDIA_IDS "Get the current media IDs for this client if joined."
#define VESK_DOC_ROOM_STATS "Get current connection statistics for the room, if available."
#define VESK_DOC_CIPHER_NEW "Create a new cipher, with an optional room password."
// None turns encryption off; a new password applies to data sent afterward, and peers must switch
// as well to keep communicating securely.
#define VESK_DOC_CIPHER_SET_PASSWORD                                                                      \
    "Change the encryption password.\n\nThe new password takes effect immediately for all subsequent "   \
    "data.\nExisting peers will need to update their password to continue\nsecure communication.\n\n"   \
    "Args:\n    password: New password as string or bytes, or None to disable encryption\n\nRaises:\n" \
    "    VeskError: If password derivation fails"
// Returns a VeskCryptoPeerStatus; only Encrypted confirms that a peer uses the same password.
#define VESK_DOC_CIPHER_PEER_STATUS                                                                       \
    "Get the encryption status of a peer.\n\nUse this to verify that a peer is using the same password " \
    "before\ntrusting communication with them.\n\nArgs:\n    peer_id: The peer's unique identifier\n\n"  \
    "Returns:\n    VeskCryptoPeerStatus indicating the peer's encryption state"
