"""A short tour of what vesk_voice offers so far."""
import vesk_voice


def main() -> None:
    print(f"vesk_voice {vesk_voice.__version__}")
    names = [n for n in vars(vesk_voice) if not n.startswith("__")]
    print("exports:", ", ".join(names))
    try:
        raise vesk_voice.VeskError("errors of the library arrive as VeskError")
    except vesk_voice.VeskError as e:
        print(f"{type(e).__name__}: {e}")


if __name__ == "__main__":
    main()
