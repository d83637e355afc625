// Until the devices are built they must answer as idle hardware: no event
// due, nothing ready, and the movie test negative before any decode.
#include <gtest/gtest.h>

#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "machine/psx_cycles.h"

TEST(IdleDevices, ReportNoEventsAndNoData)
{
    sio_init();
    cdrom_init(nullptr);
    mdec_init();
    EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(cdrom_dma_ready(), 0);
    EXPECT_LT(cdrom_get_setloc_lba(), 0);
    EXPECT_EQ(mdec_dma_read_ready(), 0);
    EXPECT_EQ(sio_card_protocol_active(), 0);
}

TEST(IdleDevices, MovieTestNeedsARecentColourDecode)
{
    psx_cycle_count = 0;
    EXPECT_EQ(mdec_recently_active(30), 0);
    psx_cycle_count = 20000000;
    EXPECT_EQ(mdec_recently_active(30), 0);
    mdec_last_color_decode_cycle = psx_cycle_count - (30u * 338688u + 169344u);
    EXPECT_EQ(mdec_recently_active(30), 1);
    mdec_last_color_decode_cycle -= 1;
    EXPECT_EQ(mdec_recently_active(30), 0);
}
