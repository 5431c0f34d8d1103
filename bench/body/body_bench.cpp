// Throughput of request body parsing and JSON rendering, each against simdjson's own parse of the
// same bytes: "ours/X" and "simdjson/X" run on identical input, and the ratio of their MB/s is
// printed at the end.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "announcement/json.h"
#include "common/json_writer.h"
#include "httpserver/body/body_parser.h"

namespace {

const std::string kLogin =
    R"({"username":"administrator","password":"correct horse battery staple"})";
const std::string kInfo =
    R"({"url":"https://downloads.example.com/app/setup-2.4.1.exe","version":"2.4.1",)"
    R"("fileName":"setup-2.4.1.exe","fileSize":"52428800"})";

// Eight repeats of a Korean sentence make this the parse input dominated by multi-byte UTF-8,
// while the other two are plain ASCII.
std::string announcementBody() {
    std::string content;
    for (int i = 0; i < 8; ++i) content += "정기 점검으로 02:00-04:00 사이 접속이 끊깁니다. ";
    return R"({"title":"서버 점검 안내 <필독>","content":")" + content + R"("})";
}

using announcement::Announcement;

std::vector<Announcement> twentyAnnouncements() {
    std::vector<Announcement> list;
    const common::Time base(std::chrono::milliseconds(1709618828120));
    for (std::uint64_t i = 1; i <= 20; ++i) {
        // Steps of an hour plus 123 ms give each record a different millisecond part: i = 1 lands
        // on 1709622428243, i = 2 on 1709626028366.
        const auto at = base + std::chrono::milliseconds(i * 3600123);
        Announcement a;
        a.id = i;
        a.created_at = at;
        a.updated_at = at + std::chrono::milliseconds(1500);
        a.title = "공지 #" + std::to_string(i) + " <업데이트>";
        // The quotes and the line break have to be escaped in JSON, so rendering this text cannot
        // be a plain copy.
        a.content =
            "새 버전이 배포되었습니다. 변경 사항: 로그인 개선 & 버그 수정 \"중요\"\n"
            "자세한 내용은 홈페이지를 확인하세요.";
        list.push_back(std::move(a));
    }
    return list;
}

void renderList(std::string& out, const std::vector<Announcement>& list) {
    common::JsonWriter w(out);
    w.BeginArray();
    // The server's own rendering of the record, so the figure is the one a list reply costs.
    for (const auto& a : list) announcement::WriteJson(w, a);
    w.EndArray();
}

void parseOurs(benchmark::State& state, const std::string& body) {
    // Four strings serve eight fields because no input carries two keys that share one: login
    // fills a and b, an announcement c and d, and the info body all four. Declared outside the
    // loop, they can keep their capacity between iterations.
    std::string a, b, c, d;
    const httpserver::BodyField fields[] = {
        {"username", "Username", &a}, {"password", "Password", &b}, {"title", "Title", &c},
        {"content", "Content", &d},   {"url", "URL", &a},           {"version", "Version", &b},
        {"fileName", "FileName", &c}, {"fileSize", "FileSize", &d}};
    for (auto _ : state) {
        if (!httpserver::ParseBody("application/json", "", body, fields).ok()) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(a.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void parseSimdjson(benchmark::State& state, const std::string& text) {
    // simdjson may read a little past the end of its input, so the text is copied into a padded
    // buffer once, before timing starts. The parser is reused as well, which lets it keep its
    // internal buffers from one parse to the next.
    const simdjson::padded_string body(text);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(body).get(root) != simdjson::SUCCESS) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void renderOurs(benchmark::State& state, const std::vector<Announcement>& list) {
    std::string out;
    for (auto _ : state) {
        // Clearing keeps the capacity in practice, so after the first pass the buffer no longer
        // has to grow while being timed.
        out.clear();
        renderList(out, list);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// Collects MB/s per benchmark and prints ours/simdjson for each pair after the usual table.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            // Keyed by name, so a later run of the same name replaces the earlier figure. The
            // counter is the one SetBytesProcessed produces, and a run without it stores no rate.
            if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value / 1e6;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-22s %12s %12s %8s\n", "input", "ours MB/s", "simdjson", "ratio");
        for (const auto& [name, ours] : rates_) {
            // The ours/ entry drives each row: ours/parse/login loses its first 5 characters to
            // give parse/login, which is then looked up as simdjson/parse/login. A pair with one
            // half missing, as after a name filter, is left out. With 600 against 1200 MB/s the
            // ratio prints as 0.500.
            if (name.rfind("ours/", 0) != 0) continue;
            const std::string key = name.substr(5);
            const auto other = rates_.find("simdjson/" + key);
            if (other == rates_.end()) continue;
            std::printf("%-22s %12.1f %12.1f %8.3f\n", key.c_str(), ours, other->second,
                        ours / other->second);
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    static const std::string announcement = announcementBody();
    static const std::vector<Announcement> list = twentyAnnouncements();
    static std::string rendered;
    // Rendered before registration because the simdjson half of the render pair parses these
    // bytes: there, writing the list is set against reading it back.
    renderList(rendered, list);
    const std::pair<const char*, const std::string*> records[] = {
        {"parse/login", &kLogin}, {"parse/announcement", &announcement}, {"parse/info", &kInfo}};
    for (const auto& [name, body] : records) {
        benchmark::RegisterBenchmark((std::string("ours/") + name).c_str(), parseOurs, *body);
        benchmark::RegisterBenchmark((std::string("simdjson/") + name).c_str(), parseSimdjson,
                                     *body);
    }
    benchmark::RegisterBenchmark("ours/render/list20", renderOurs, list);
    benchmark::RegisterBenchmark("simdjson/render/list20", parseSimdjson, rendered);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
