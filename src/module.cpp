// Module initialisation of vesk_voice.
#include "src/bridge.hpp"
#include "src/cipher.hpp"
#include "src/codec_configs.hpp"
#include "src/configs.hpp"
#include "src/connection_pool.hpp"
#include "src/decoder.hpp"
#include "src/encoder.hpp"
#include "src/error.hpp"
#include "src/pipeline.hpp"
#include "src/py/boundary.hpp"
#include "src/py/interpreter.hpp"
#include "src/py/ref.hpp"
#include "src/py/types.hpp"
#include "src/room.hpp"
#include "src/token.hpp"
#include "uvo/audio/datagram.hpp"
#include "zarn/client_lib/connection/worker.hpp"

namespace vesk {
namespace {

constexpr const char* kModuleDoc =
    "VESK Python module.\n"
    "\n"
    "Provides:\n"
    "- room connections and networking\n"
    "- audio encoding and decoding with Opus\n"
    "- the audio processing pipeline with voice-activity detection, audio processing and further effects\n"
    "- token generation for authentication\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import asyncio\n"
    "    from vesk_voice import (VeskAudioDecoderConfig, VeskAudioEncoderConfig, VeskConnectionPool,\n"
    "                            VeskDecoder, VeskEncoder, VeskTokenGenerator)\n"
    "\n"
    "    generator = VeskTokenGenerator.generate()\n"
    "    token = generator.sign('{\"uid\": \"alice\", \"rid\": \"room\"}')\n"
    "\n"
    "    async def main():\n"
    "        async with VeskConnectionPool() as pool:\n"
    "            room = pool.join_room(\"gateway.example\", token)\n"
    "            peer_id, media_ids = await room.joined()\n"
    "            encoder = VeskEncoder(VeskAudioEncoderConfig())\n"
    "            encoder.push(samples)\n"
    "            while (packet := encoder.pop(media_ids)) is not None:\n"
    "                room.send_datagram(packet[0])\n"
    "            decoder = VeskDecoder(VeskAudioDecoderConfig(media_id=media_ids[0]))\n"
    "            async for datagram in room.datagrams():\n"
    "                if datagram is None:\n"
    "                    break\n"
    "                decoder.push(datagram.data)\n"
    "                samples, is_silent = decoder.pop(960)\n"
    "\n"
    "    asyncio.run(main())\n"
    "    ```\n";

// m_size 0: a re-import calls the initialisation again, which hands back the one module object.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "vesk_voice", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;

bool add(PyObject* m, PyTypeObject& t) { return py::add_class(m, t); }

// The classes in their fixed order; the order is visible in the module's dictionary.
bool add_classes(PyObject* m) {
    return add(m, g_connection_pool_type) && add(m, g_room_type) && add(m, g_connection_stats_type) &&
           add(m, g_datagram_type) && add(m, g_datagram_stream_type) && add(m, g_rpc_stream_type) &&
           add(m, g_encoder_type) && add(m, g_decoder_type) && add(m, g_encoder_config_type) &&
           add(m, g_decoder_config_type) && add(m, g_jitter_stats_type) && add(m, g_pipeline_type) &&
           add(m, g_vad_config_type) && add(m, g_vad_sensitivity_type) && add(m, g_apm_config_type) &&
           add_noise_suppression_level(m) && add_gain_controller_version(m) && add(m, g_token_generator_type) &&
           add(m, g_cipher_type) && add_crypto_peer_status(m);
}

PyObject* init_module() {
    if (g_module) {
        if (!py::in_owner_interpreter()) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_ImportError, "vesk_voice cannot be loaded in more than one interpreter");
            }
            return nullptr;
        }
        Py_INCREF(g_module);
        return g_module;
    }
    // The libraries' one-time initialisations and the process's shared values, here on the
    // importing thread and never on a thread of the module's own (nor a caller's thread), where a
    // fork could catch one of their locks held, or a shared value half made.
    zarn::client::prepare_connections();
    (void)uvo::audio::qos_log_enabled();
    py::Ref module = py::Ref::steal(PyModule_Create(&g_module_def));
    if (!module) return nullptr;
    if (PyModule_AddObjectRef(module.get(), "VeskError", vesk_error_type()) < 0) return nullptr;
    if (!add_classes(module.get())) return nullptr;
    if (PyModule_AddStringConstant(module.get(), "__version__", "1.0.0") < 0) return nullptr;
    if (!py::claim_interpreter(module.get())) return nullptr;
    if (!bridge::install_exit_hook()) return nullptr;
    g_module = module.release();
    Py_INCREF(g_module);  // the process keeps one reference for re-imports
    return g_module;
}

}  // namespace
}  // namespace vesk

PyMODINIT_FUNC PyInit_vesk_voice() {
    return vesk::py::guarded([] { return vesk::init_module(); });
}
