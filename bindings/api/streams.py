"""Streams and text filters: holders of an `InputStream<T>`; HasNext, Read into a new box, delete;
the five text filters' Create over a text stream, and the emotion extractor's two queries.

A filter holder is also a text-stream holder (one family with it): a filter's HasNext and Read
work on any text stream, and any text-stream `_delete` frees any of them."""

from schema import Arg, Export, Kind

KINDS = [
    Kind("InputStream_string", "std::shared_ptr<velkara::InputStream<std::string>>",
         ("library/core/stream.h",), doc="holder of a text stream"),
    Kind("InputStream_SpeechChunk", "std::shared_ptr<velkara::InputStream<velkara::SpeechChunk>>",
         ("library/core/stream.h", "library/speech/speech_types.h"),
         doc="holder of a speech-chunk stream"),
    Kind("InputStream_TTSOutput",
         "std::shared_ptr<velkara::InputStream<velkara::graphs::TTSOutput>>",
         ("library/core/stream.h", "graphs/schema/data_schema.h"),
         doc="holder of a TTS-output stream"),
    Kind("InputStream_SharedPtr_BaseData",
         "std::shared_ptr<velkara::InputStream<std::shared_ptr<velkara::graphs::BaseData>>>",
         ("library/core/stream.h", "graphs/schema/data_schema.h"),
         doc="holder of a stream of data values"),
] + [
    Kind(word, f"std::shared_ptr<velkara::{word}>", (header,), family="InputStream_string",
         doc=f"holder of a {word} (also a text stream)", bases=("InputStream_string",))
    for word, header in (
        ("EmojiRemover", "library/core/text_processing/emoji_remover.h"),
        ("EmotionExtractor", "library/core/text_processing/emotion_extractor.h"),
        ("SentenceStream", "library/core/text_processing/sentence_stream.h"),
        ("SubstringRemover", "library/core/text_processing/substring_remover.h"),
        ("TextInBracketsRemover", "library/core/text_processing/text_in_brackets_remover.h"),
    )
]

_OPS = "velkara::bindings::"
_CPP = {kind.word: kind.cpp for kind in KINDS}
_H = ("bindings/runtime/stream_ops.h",)

# Stream families: (type word, its item's box family).
_STREAMS = (("InputStream_string", "StatusOr_string"),
            ("InputStream_SpeechChunk", "StatusOr_SpeechChunk"),
            ("InputStream_TTSOutput", "StatusOr_TTSOutput"),
            ("InputStream_SharedPtr_BaseData", "StatusOr_SharedPtr_BaseData"))
_FILTERS = ("EmojiRemover", "EmotionExtractor", "SentenceStream", "SubstringRemover",
            "TextInBracketsRemover")


def _reading(word, stream, box):
    """HasNext, Read and delete of a stream or filter family reading `stream` holders."""
    self = Arg("self", "handle:" + stream)
    return [
        Export(f"velkara_{word}_HasNext", "bool", (self,), _OPS + "HasNext({self})",
               "True while another item can be read (may block); false for a holder holding no "
               "stream.", headers=_H),
        Export(f"velkara_{word}_Read", "new:" + box, (self,), _OPS + "Read({self})",
               "A new box of the next item, or of the stream's failure (\"Input stream is "
               "invalid\" for a holder holding no stream).", headers=_H),
        Export(f"velkara_{word}_delete", "void", (Arg("self", "delete:" + word),),
               _OPS + f"Delete<{_CPP[stream]}>(\"velkara_{word}_delete\", {{self}}, "
               f"{{kind:{word}}})",
               "Releases the holder's share of the stream and frees it; NULL does nothing.",
               headers=_H),
    ]


_SOURCE = Arg("source", "holder?:InputStream_string")

EXPORTS = [e for word, box in _STREAMS for e in _reading(word, word, box)] + [
    e for word in _FILTERS for e in _reading(word, "InputStream_string", "StatusOr_string")
] + [
    Export(f"velkara_{word}_Create", "new:StatusOr_" + word,
           (_SOURCE,) + ((Arg("substrings", "handle:vector_string"),)
                         if word == "SubstringRemover" else ()),
           _OPS + f"CreateFilter<velkara::{word}>({{source}}"
           f"{', *{substrings}' if word == 'SubstringRemover' else ''})",
           "A new box of a filter over the source, which it shares" +
           (" (with a copy of the substrings)" if word == "SubstringRemover" else "") +
           "; INVALID_ARGUMENT \"Input stream is invalid\" for a NULL or empty source.",
           headers=_H)
    for word in _FILTERS
] + [
    Export("velkara_EmotionExtractor_ExtractEmotion", "text",
           (Arg("self", "handle:EmotionExtractor"),),
           _OPS + "NewText(" + _OPS + "Held({self}).ExtractEmotion())",
           "Reads ahead until the leading emotion tag is settled; the emotion found (\"\" for "
           "none).", headers=_H),
    Export("velkara_EmotionExtractor_emotion", "text", (Arg("self", "handle:EmotionExtractor"),),
           _OPS + "NewText(" + _OPS + "Held({self}).emotion())",
           "A copy of the emotion found so far.", headers=_H),
]
