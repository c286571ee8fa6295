/*
 * Translates between node names and ids through node_map, where an id is simply an index, and
 * builds lists of ids. Ranges and counts are taken from the order nodes_sorted produces, not from
 * the order of ids, and go through node_list_add, which drops repeats and keeps the order of first
 * addition. Parsing combines the name lookup with these helpers, and formatting goes back from ids
 * to names.
 */
#include "vdxconfig_nodes.h"

#include "vdx/ssiproc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int node_name_to_id(const char *name)
{
    int n = ssiproc_get_max_nodes();
    for (int i = 0; i < n; i++)
        if (node_map[i].name && strcmp(node_map[i].name, name) == 0)
            return i;
    return -1;
}

char *node_id_to_name(int id)
{
    if (id < 0 || id >= ssiproc_get_max_nodes() || !node_map[id].name)
        return nullptr;
    char *s = strdup(node_map[id].name);
    if (!s)
        fprintf(stderr, "Node name lookup failed: out of memory\n");
    return s;
}

long node_sort_key(const char *name)
{
    unsigned slot, rack;
    int end = 0;
    // %n is not counted in sscanf's result, hence 2. It records where the match ended, so that
    // "n3r2x" is refused for its trailing text.
    if (sscanf(name, "n%ur%u%n", &slot, &rack, &end) != 2 || name[end] != '\0' || slot >= 65536 ||
        rack >= 65536)
        return -1;
    // The slot fills the low 16 bits, so racks sort first: "n3r2" gives 2 * 65536 + 3 = 131075.
    return (long)rack << 16 | slot;
}

std::vector<int> nodes_sorted()
{
    std::vector<int> ids;
    int n = ssiproc_get_max_nodes();
    for (int i = 0; i < n; i++)
        if (node_map[i].name)
            ids.push_back(i);
    // Names that do not fit the pattern have key -1 and come first. The sort is stable, so equal
    // keys keep their ascending ids.
    std::stable_sort(ids.begin(), ids.end(), [](int a, int b) {
        return node_sort_key(node_map[a].name) < node_sort_key(node_map[b].name);
    });
    return ids;
}

void node_list_add(std::vector<int> &list, int id)
{
    if (std::find(list.begin(), list.end(), id) == list.end())
        list.push_back(id);
}

namespace
{

/* The positions of `from` and `to` in key order; both must be named. */
bool span(const std::vector<int> &sorted, int from, int to, size_t &a, size_t &b)
{
    auto fa = std::find(sorted.begin(), sorted.end(), from);
    auto fb = std::find(sorted.begin(), sorted.end(), to);
    if (fa == sorted.end() || fb == sorted.end())
        return false;
    a = (size_t)(fa - sorted.begin());
    b = (size_t)(fb - sorted.begin());
    return true;
}

} // namespace

int node_list_add_range(std::vector<int> &list, int from, int to)
{
    std::vector<int> sorted = nodes_sorted();
    size_t a, b;
    if (!span(sorted, from, to, a, b))
        return -1;
    // When `from` sorts after `to`, a exceeds b: nothing is added and the result is still 0.
    for (size_t i = a; i <= b; i++)
        node_list_add(list, sorted[i]);
    return 0;
}

int node_list_add_count(std::vector<int> &list, int from, int count)
{
    std::vector<int> sorted = nodes_sorted();
    size_t a, b;
    // Only the start is needed, so `from` serves as both ends.
    if (!span(sorted, from, from, a, b))
        return -1;
    // Nodes already in the list use up the count too, and the walk stops at the last named node,
    // so fewer than `count` ids may be added.
    for (size_t i = a; i < sorted.size() && count > 0; i++, count--)
        node_list_add(list, sorted[i]);
    return 0;
}

size_t node_list_format(const std::vector<int> &list, char *buf, size_t len)
{
    // Four bytes are the least that hold "..." and its terminator.
    if (len < 4) {
        if (len)
            buf[0] = '\0';
        return 0;
    }
    std::string s;
    for (int id : list) {
        if (!s.empty())
            s += ",";
        s += id >= 0 && id < ssiproc_get_max_nodes() && node_map[id].name ? node_map[id].name : "?";
    }
    // With len 8, "n1r1,n2r1" is cut to "n1r1..." which fills the buffer exactly with its
    // terminator.
    if (s.size() >= len)
        s = s.substr(0, len - 4) + "...";
    memcpy(buf, s.c_str(), s.size() + 1);
    return s.size();
}

int node_list_parse(const char *text, std::vector<int> &list)
{
    std::string all = text;
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t comma = all.find(',', pos);
        if (comma == std::string::npos)
            comma = all.size();
        std::string item = all.substr(pos, comma - pos);
        pos = comma + 1;
        // An item without ".." is one name. Ids added before a failing item stay in the list.
        size_t dots = item.find("..");
        if (dots == std::string::npos) {
            int id = node_name_to_id(item.c_str());
            if (id < 0)
                return -1;
            node_list_add(list, id);
        } else {
            int from = node_name_to_id(item.substr(0, dots).c_str());
            int to = node_name_to_id(item.substr(dots + 2).c_str());
            if (from < 0 || to < 0 || node_list_add_range(list, from, to) < 0)
                return -1;
        }
    }
    return 0;
}
