/*
 * Loads a metafile of either format, keeps its bytes beside the parsed form and replays it through
 * the matching player. Loading builds everything in local variables and moves them into the
 * members at the end, so a throw on the way leaves the old picture whole. At most one of wmf_ and
 * emf_ is set, and both are null for an empty picture; drawing, size, kind name and record count
 * choose by testing emf_ first.
 */
#include "platform/metafile/Metafile.h"

#include <QPainter>
#include <new>
#include <string>

#include "formats/core/Errors.h"
#include "platform/emf/EmfPlayer.h"
#include "platform/wmf/WmfPlayer.h"

namespace bmpdpi {

TMetafile::TMetafile() = default;
TMetafile::~TMetafile() = default;

void TMetafile::SaveToStream(TStream& stream) const {
    if (bytes_.empty()) {
        return;
    }
    const auto size = static_cast<std::int64_t>(bytes_.size());
    if (stream.Write(bytes_.data(), size) != size) {
        throw StreamError("The metafile could not be written to the stream completely.");
    }
}

void TMetafile::LoadFromStream(TStream& stream) {
    // The metafile is whatever lies between the current position and the end; with nothing left
    // there, the load succeeds and leaves an empty picture.
    const std::int64_t available = stream.Size() - stream.Position();
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<wmf::WmfFile> wmf;
    std::unique_ptr<emf::EmfFile> emf;
    if (available > 0) {
        // The kind is not known before the bytes are read; the formats' limits are alike.
        static_assert(wmf::kMaxFileBytes == emf::kMaxFileBytes);
        // Checked before the resize, so an oversized stream is refused without allocating for it.
        if (static_cast<std::uint64_t>(available) > wmf::kMaxFileBytes) {
            throw UnsupportedFormatError("The metafile is too large: " + std::to_string(available) +
                                         " bytes, more than the " +
                                         std::to_string(wmf::kMaxFileBytes) + " supported.");
        }
        try {
            bytes.resize(static_cast<std::size_t>(available));
        } catch (const std::bad_alloc&) {
            throw StreamError("Out of memory while reading a metafile of " +
                              std::to_string(available) + " bytes.");
        }
        if (stream.Read(bytes.data(), available) != available) {
            throw StreamError("The metafile could not be read from the stream completely.");
        }
        if (emf::LooksLikeEmf(bytes)) {
            emf = std::make_unique<emf::EmfFile>(emf::ParseEmf(bytes));
        } else if (wmf::LooksLikeWmf(bytes)) {
            wmf = std::make_unique<wmf::WmfFile>(wmf::ParseWmf(bytes));
            // PlayWmf draws nothing into a frame with a zero side, so the size is measured by
            // playing the records once.
            if (wmf->frame.widthPixels == 0 || wmf->frame.heightPixels == 0) {
                wmf->frame = wmf::MeasureDrawnFrame(bytes, *wmf);
            }
        } else {
            throw MalformedFileError(
                "This is neither a Windows metafile nor an enhanced metafile: it starts with "
                "neither header.");
        }
    }
    bytes_ = std::move(bytes);
    wmf_ = std::move(wmf);
    emf_ = std::move(emf);
    Changed();
}

void TMetafile::Draw(QPainter& painter, QPoint topLeft) const {
    if (emf_) {
        // The parsed records are replayed together with the bytes they were parsed from, so the
        // two must be replaced as a pair.
        emf::PlayEmf(painter, topLeft, bytes_, *emf_);
    } else if (wmf_) {
        wmf::PlayWmf(painter, topLeft, bytes_, *wmf_);
    }
}

int TMetafile::Width() const {
    return emf_ ? emf_->widthPixels : wmf_ ? wmf_->frame.widthPixels : 0;
}

int TMetafile::Height() const {
    return emf_ ? emf_->heightPixels : wmf_ ? wmf_->frame.heightPixels : 0;
}

std::string TMetafile::KindName() const {
    return emf_ ? "enhanced metafile" : "metafile";
}

std::size_t TMetafile::RecordCount() const {
    return emf_ ? emf_->records.size() : wmf_ ? wmf_->records.size() : 0;
}

}  // namespace bmpdpi
