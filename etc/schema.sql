-- Table `action` of the action log. The keys serve the list queries that name a
-- filter (README, Configuration); `id` is the row key.
CREATE DATABASE IF NOT EXISTS `action` DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
USE `action`;
CREATE TABLE IF NOT EXISTS `action` (
  `id` varchar(64) NOT NULL,
  `subject_id` varchar(64) NOT NULL,
  `subject_name` varchar(255) DEFAULT NULL,
  `subject_description` varchar(1024) DEFAULT NULL,
  `subject_type` varchar(64) DEFAULT NULL,
  `ip` varchar(64) DEFAULT NULL,
  `subject_action` varchar(255) DEFAULT NULL,
  `object_id` varchar(64) NOT NULL,
  `object_name` varchar(255) DEFAULT NULL,
  `object_description` varchar(1024) DEFAULT NULL,
  `request_url` varchar(2048) DEFAULT NULL,
  `execute_date` varchar(64) DEFAULT NULL,
  `data` mediumtext DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_ip` (`ip`),
  KEY `idx_subject_id` (`subject_id`),
  KEY `idx_object_id` (`object_id`),
  KEY `idx_execute_date` (`execute_date`),
  KEY `idx_subject_type_execute_date` (`subject_type`, `execute_date`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
