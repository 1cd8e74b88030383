// std::codecvt<wchar_t, char, mbstate_t> for programs built on the
// Universal CRT with Debian's mingw-w64. Its libstdc++ was built for msvcrt,
// where mbstate_t is an int; the UCRT's headers make mbstate_t the struct
// _Mbstatet, so the facet that std::filesystem::path uses to turn char paths
// into wide ones is a type that libstdc++ does not provide. This is that
// facet, converting one character at a time with the UCRT's own mbrtowc and
// wcrtomb over the UCRT's state type. The library itself needs no facet.
#include <climits>
#include <cstring>
#include <cwchar>
#include <locale>

namespace std {

codecvt<wchar_t, char, mbstate_t>::codecvt(size_t refs)
    : __codecvt_abstract_base<wchar_t, char, mbstate_t>(refs),
      _M_c_locale_codecvt(_S_get_c_locale()) {}

codecvt<wchar_t, char, mbstate_t>::~codecvt() {}

codecvt_base::result codecvt<wchar_t, char, mbstate_t>::do_out(
    state_type& state, const intern_type* from, const intern_type* from_end,
    const intern_type*& from_next, extern_type* to, extern_type* to_end,
    extern_type*& to_next) const {
    result outcome = ok;
    while (from < from_end) {
        char bytes[MB_LEN_MAX];
        state_type before = state;
        const size_t count = wcrtomb(bytes, *from, &state);
        if (count == static_cast<size_t>(-1)) {
            outcome = error;
            break;
        }
        if (count > static_cast<size_t>(to_end - to)) {
            state = before;
            outcome = partial;
            break;
        }
        std::memcpy(to, bytes, count);
        to += count;
        ++from;
    }
    from_next = from;
    to_next = to;
    return outcome;
}

codecvt_base::result codecvt<wchar_t, char, mbstate_t>::do_unshift(
    state_type&, extern_type* to, extern_type*, extern_type*& to_next) const {
    to_next = to;
    return noconv;
}

codecvt_base::result codecvt<wchar_t, char, mbstate_t>::do_in(
    state_type& state, const extern_type* from, const extern_type* from_end,
    const extern_type*& from_next, intern_type* to, intern_type* to_end,
    intern_type*& to_next) const {
    result outcome = ok;
    while (from < from_end && to < to_end) {
        size_t count = mbrtowc(to, from, static_cast<size_t>(from_end - from), &state);
        if (count == static_cast<size_t>(-1)) {
            outcome = error;
            break;
        }
        if (count == static_cast<size_t>(-2)) {
            outcome = partial;
            break;
        }
        if (count == 0) count = 1;  // the NUL character
        from += count;
        ++to;
    }
    if (outcome == ok && from < from_end) outcome = partial;
    from_next = from;
    to_next = to;
    return outcome;
}

int codecvt<wchar_t, char, mbstate_t>::do_encoding() const throw() { return 0; }

bool codecvt<wchar_t, char, mbstate_t>::do_always_noconv() const throw() { return false; }

int codecvt<wchar_t, char, mbstate_t>::do_length(state_type& state, const extern_type* from,
                                                 const extern_type* end, size_t max) const {
    const extern_type* start = from;
    while (from < end && max > 0) {
        wchar_t ignored;
        size_t count = mbrtowc(&ignored, from, static_cast<size_t>(end - from), &state);
        if (count == static_cast<size_t>(-1) || count == static_cast<size_t>(-2)) break;
        if (count == 0) count = 1;
        from += count;
        --max;
    }
    return static_cast<int>(from - start);
}

int codecvt<wchar_t, char, mbstate_t>::do_max_length() const throw() { return MB_LEN_MAX; }

}  // namespace std
