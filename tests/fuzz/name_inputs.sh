#!/usr/bin/env bash
# Names fuzz inputs by their contents, so the same input always gets the
# same name: three words chosen by the first three bytes of the contents'
# SHA-1.
#
#   name_inputs.sh <corpus dir>...   renames every input of each folder
#   name_inputs.sh -n <file>...      prints each file's name, renames nothing
#
# A folder in which two different inputs would get one name is left as it
# is, and the script fails.
set -euo pipefail

words=(
  acorn amber anchor apple arch arrow aspen autumn badge bamboo banner barley
  basin beacon beech berry birch bison blade bloom bluff boat bonnet border
  bough branch brass breeze brick bridge brook broom bubble bucket bugle
  bundle butter cabin cactus camel candle canoe canyon carpet castle cedar
  cellar chalk charm cherry chest chime cider circle citrus clay cliff cloak
  clover coast cobalt comet copper coral cotton cradle crane creek crest
  cricket crown crystal cupola cypress daisy dawn delta desert dew dingo dome
  dove dragon drum dune eagle earth echo eel elm ember emerald fable falcon
  fern ferry field fig finch fjord flame flint flute foam forest fossil fox
  frost garden garnet gazelle geyser ginger glacier glade globe goose granite
  grape grove gull harbor hare harp hazel heath hedge heron hill hollow honey
  horizon hornet husky ibis igloo indigo iris island ivory ivy jade jasmine
  jetty jungle kayak kelp kettle kiwi koala lagoon lake lantern larch lark
  laurel lava lemon lilac lily linen lotus lynx magnet mango maple marble
  marsh meadow melon mesa mill mint mist moon moss moth nectar nest nettle
  nova oak oasis ocean olive onyx orchid otter owl paddle palm panda parrot
  pearl pebble pepper pine plum pond poppy prairie quail quartz quill rain
  raven reed reef ridge river robin rose ruby saddle sage salmon sand
  sapphire shell shore silver slate sparrow spruce star stone storm summit
  swan thistle thunder tide tiger timber topaz torch tulip tundra valley
  velvet violet walnut wave willow wind wolf wren yarrow yew zebra zephyr
  alder aloe atlas bay basil
)

name_of() {
  local hex
  hex=$(sha1sum "$1" | cut -c1-6)
  echo "${words[16#${hex:0:2}]}-${words[16#${hex:2:2}]}-${words[16#${hex:4:2}]}"
}

if [ "${1:-}" = -n ]; then
  shift
  for f in "$@"; do echo "$(name_of "$f")"; done
  exit 0
fi

for dir in "$@"; do
  declare -A taken=()
  for f in "$dir"/*; do
    n=$(name_of "$f")
    if [ -n "${taken[$n]:-}" ] && ! cmp -s "${taken[$n]}" "$f"; then
      echo "$dir: ${taken[$n]} and $f would both be named $n" >&2
      exit 1
    fi
    taken[$n]=$f
  done
  for f in "$dir"/*; do
    n=$(name_of "$f")
    if [ "$(basename "$f")" = "$n" ]; then continue; fi
    if [ -e "$dir/$n" ]; then rm "$f"; else mv "$f" "$dir/$n"; fi  # a second copy of one input goes
  done
  unset taken
done
